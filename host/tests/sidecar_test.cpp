// The supervision of real child processes: small /bin/sh services that play the desktop service.
#include "host/sidecar/sidecar_state.h"

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <sstream>

#include <gtest/gtest.h>

#include "host/host_app.h"
#include "host/sidecar/line_relay.h"
#include "host/tests/fake_shell.h"
#include "host/tests/test_support.h"
#include "protocol/messages.h"

namespace cuevane::host {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LineLog;
using testing::process_alive;
using testing::read_file;
using testing::TempDir;
using testing::write_script;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

struct SignalLog {
  std::mutex mutex;
  std::vector<std::string> signals;
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return signals;
  }
};

struct Supervision : ::testing::Test {
  TempDir dir;
  std::shared_ptr<LineLog> output = std::make_shared<LineLog>();
  std::shared_ptr<SignalLog> signals = std::make_shared<SignalLog>();
  std::filesystem::path service = dir / "cuevane-hub";
  std::unique_ptr<SidecarState> state;

  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }  // as the host does

  void SetUp() override { make(RestartPolicy{.enabled = false}); }
  void make(RestartPolicy restart) {
    SidecarOptions options;
    options.restart = restart;
    options.locate = [this] { return Result<std::filesystem::path>(service); };
    options.signal_process = [log = signals](std::uint32_t pid, const std::string& signal) {
      {
        std::lock_guard lock(log->mutex);
        log->signals.push_back(signal);
      }
      signal_process(pid, signal);
    };
    state = std::make_unique<SidecarState>([log = output](const std::string& line) { log->add(line); }, options);
  }
  void TearDown() override { state.reset(); }

  void service_script(const std::string& body) { write_script(service, body); }
  std::string stopped(const std::string& status) { return error_line("Desktop service stopped (" + status + ")"); }
  bool wait_for_line(const std::string& line) {
    return eventually([&] { return output->contains(line); });
  }
  Lines output_lines() {  // the service's own stdout lines, without the host's error objects
    Lines lines;
    for (auto& line : output->lines()) {
      if (line.rfind("{\"message\":", 0) != 0) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(Supervision, StdoutLinesArriveUnchangedInOrderWithoutBlankOnes) {
  service_script(R"(printf 'first\r\n\n \t \n  leading spaces\n{"type":"sidecar_ready"}\nlast without line feed')");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line(stopped("exit status: 0")));
  ASSERT_TRUE(eventually([&] { return output_lines().size() == 4; }));
  EXPECT_EQ(output_lines(),
            (Lines{"first", "  leading spaces", R"({"type":"sidecar_ready"})", "last without line feed"}));
}

TEST_F(Supervision, StderrLinesBecomeEscapedErrorObjects) {
  service_script(R"(printf 'oops "x"\n\n' >&2; exit 0)");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line(stopped("exit status: 0")));
  EXPECT_TRUE(eventually([&] { return output->contains(R"({"message":"oops \"x\"","type":"error"})"); }));
  EXPECT_EQ(output->lines().size(), 2u);
}

TEST_F(Supervision, ExitIsReportedAndAFollowingStartStartsANewService) {
  service_script("echo $$ >> \"$(dirname \"$0\")/pids\"; exit 3");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line(R"x({"message":"Desktop service stopped (exit status: 3)","type":"error"})x"));
  // The record is cleared before the page hears of the end.
  EXPECT_EQ(state->running_pid(), std::nullopt);
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(eventually([&] { return output->lines().size() == 2; }));
  ASSERT_TRUE(eventually([&] {
    auto pids = read_file(dir / "pids");
    return std::count(pids.begin(), pids.end(), '\n') == 2;
  }));
}

TEST_F(Supervision, DeathBySignalIsNamed) {
  service_script("kill -KILL $$");
  ASSERT_TRUE(state->start());
  EXPECT_TRUE(wait_for_line(stopped("signal: 9 (SIGKILL)")));
}

TEST_F(Supervision, StartTwiceKeepsOneService) {
  service_script("echo $$ >> \"$(dirname \"$0\")/pids\"; exec sleep 30");
  ASSERT_TRUE(state->start());
  auto pid = state->running_pid();
  ASSERT_TRUE(state->start());
  EXPECT_EQ(state->running_pid(), pid);
  ASSERT_TRUE(eventually([&] { return !read_file(dir / "pids").empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_file(dir / "pids"), std::to_string(*pid) + "\n");
}

TEST_F(Supervision, InputIsWrittenAsLines) {
  service_script(R"(while read -r line; do echo "got $line"; done)");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(state->send_input(R"({"type":"new_session"})"));
  ASSERT_TRUE(state->send_input("second"));
  ASSERT_TRUE(wait_for_line("got second"));
  EXPECT_EQ(output_lines(), (Lines{R"(got {"type":"new_session"})", "got second"}));
}

TEST_F(Supervision, InputAfterTheServiceEndedFails) {
  // The service closes its input but lives on: the write meets a broken pipe, not a dead host.
  service_script("exec 0<&-; echo ready; exec sleep 30");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line("ready"));
  auto broken = state->send_input("{}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "Failed to write to Cuevane desktop service: Broken pipe");
  EXPECT_TRUE(state->running_pid()) << "the record stays after a write error";

  state->shutdown();
  auto gone = state->send_input("{}");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Desktop service is not running.");
}

TEST_F(Supervision, ServiceThatStopsReadingCannotFreezeTheCaller) {
  // Reads nothing for six seconds, then everything.
  service_script(R"(sleep 6; exec cat > "$(dirname "$0")/received")");
  ASSERT_TRUE(state->start());
  // 20000-byte lines do not divide the pipe's 64 KiB, so the write that gives up is cut mid-line.
  std::string chunk(20000, 'x');
  Status last = Ok{};
  int sent = 0;
  auto began = Clock::now();
  while (last && sent < 16) last = state->send_input(chunk), sent += last ? 1 : 0;
  auto took = Clock::now() - began;
  ASSERT_FALSE(last) << "a pipe holds far less than 320 KB";
  EXPECT_EQ(last.error().text(), "Failed to write to Cuevane desktop service: Resource temporarily unavailable");
  EXPECT_LT(took, 10s);

  // Once the service reads again, the next lines arrive whole: only the failed one is lost.
  ASSERT_TRUE(eventually([&] { return state->send_input("after").has_value(); }, 20s));
  state->shutdown();
  ASSERT_TRUE(eventually([&] { return read_file(dir / "received").find("shutdown") != std::string::npos; }));
  std::vector<std::string> lines;
  std::stringstream received(read_file(dir / "received"));
  for (std::string line; std::getline(received, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), static_cast<size_t>(sent) + 3);
  for (int i = 0; i < sent; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], chunk);
  EXPECT_LT(lines[static_cast<size_t>(sent)].size(), chunk.size()) << "the cut line";
  EXPECT_EQ(lines[static_cast<size_t>(sent) + 1], "after");
  EXPECT_EQ(lines[static_cast<size_t>(sent) + 2], protocol::kShutdownLine);
}

TEST_F(Supervision, InvalidUtf8EndsTheRelayButTheServiceNeverBlocks) {
  // 256 KiB after the bad line would fill the pipe if nobody read it.
  service_script(R"(printf 'good\n\377bad\nafter\n'; head -c 262144 /dev/zero | tr '\0' 'x'; echo; exit 0)");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line(stopped("exit status: 0")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(output_lines(), Lines{"good"});
}

TEST_F(Supervision, ServiceEndingOnTheLineGetsNoSignal) {
  // The product waits 50 ms; a loaded test machine may not schedule the service that fast, so the
  // logic is checked with a grace no machine misses.
  SidecarOptions options;
  options.locate = [this] { return Result<std::filesystem::path>(service); };
  options.signal_process = [log = signals](std::uint32_t, const std::string& signal) {
    std::lock_guard lock(log->mutex);
    log->signals.push_back(signal);
  };
  options.timings.grace_after_line = 5s;
  state = std::make_unique<SidecarState>([log = output](const std::string& line) { log->add(line); }, options);
  service_script(
      R"(echo ready; while read -r line; do echo "$line" >> "$(dirname "$0")/input"; [ "$line" = '{"type":"shutdown"}' ] && exit 0; done)");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line("ready"));
  auto began = Clock::now();
  state->shutdown();
  EXPECT_LT(Clock::now() - began, 5s) << "returns as soon as the service ended";
  EXPECT_EQ(read_file(dir / "input"), "{\"type\":\"shutdown\"}\n");
  EXPECT_TRUE(signals->all().empty());
}

TEST_F(Supervision, ServiceEndingOnTermGetsNoKill) {
  service_script(R"(trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done)");
  ASSERT_TRUE(state->start());
  auto pid = static_cast<pid_t>(*state->running_pid());
  ASSERT_TRUE(wait_for_line("ready"));  // the trap is set
  state->shutdown();
  EXPECT_EQ(signals->all(), Lines{"TERM"});
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(Supervision, ServiceIgnoringTermIsKilledAfterAboutOneAndAHalfSeconds) {
  service_script(R"(trap '' TERM; echo ready; while :; do sleep 0.05; done)");
  ASSERT_TRUE(state->start());
  auto pid = static_cast<pid_t>(*state->running_pid());
  ASSERT_TRUE(wait_for_line("ready"));
  auto began = Clock::now();
  state->shutdown();
  auto took = Clock::now() - began;
  EXPECT_EQ(signals->all(), (Lines{"TERM", "KILL"}));
  EXPECT_GT(took, 1400ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  EXPECT_TRUE(wait_for_line(stopped("signal: 9 (SIGKILL)")));
}

TEST_F(Supervision, KillReachesWhatTheServiceStarted) {
  service_script(
      R"(trap '' TERM; (trap '' TERM; exec sleep 30) & echo $! > "$(dirname "$0")/child"; echo ready; while :; do sleep 0.05; done)");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line("ready"));
  const auto child = static_cast<pid_t>(std::stol(read_file(dir / "child")));
  ASSERT_TRUE(process_alive(child));
  state->shutdown();
  EXPECT_EQ(signals->all(), (Lines{"TERM", "KILL"}));
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
}

// A pid that kill(2) reads as "my own group" or "everyone" is never signalled. Run in a child that
// leads a group of its own, so a fault ends only that child.
TEST(SignalProcess, RefusesPidsThatAddressMoreThanOneProcess) {
  for (std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      signal_process(pid, "KILL");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pid;
  }
}

TEST_F(Supervision, ShutdownThenStartLeavesExactlyTheNewService) {
  service_script("echo $$ >> \"$(dirname \"$0\")/pids\"; while read -r line; do :; done");
  ASSERT_TRUE(state->start());
  auto first = static_cast<pid_t>(*state->running_pid());
  state->shutdown();
  ASSERT_TRUE(state->start());
  auto second = static_cast<pid_t>(*state->running_pid());
  EXPECT_NE(first, second);
  EXPECT_TRUE(eventually([&] { return !process_alive(first); }));
  EXPECT_TRUE(process_alive(second));
  // The old service's stop message (by the line, or by TERM on a slow machine) does not clear the new record.
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : output->lines()) {
      if (line.rfind(R"({"message":"Desktop service stopped)", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_EQ(state->running_pid(), static_cast<std::uint32_t>(second));
}

TEST_F(Supervision, StartFailures) {
  testing::write_file(service, "not executable");
  auto refused = state->start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Failed to start Cuevane desktop service at " + service.string() + ": Permission denied");
  EXPECT_EQ(state->running_pid(), std::nullopt);
}

// The host ignores SIGPIPE; its service must not inherit that, and it runs in a process group of
// its own so that a terminal's Ctrl+C reaches only the host, which stops it in order.
TEST_F(Supervision, ServiceStartsWithDefaultSignalsInItsOwnProcessGroup) {
  // Read by the shell itself: while it waits for a child it forked, the shell blocks its signals
  // for a moment, and a child reading the shell's status could catch it then.
  service_script(
      R"x(while read -r key value; do case "$key" in SigIgn:|SigBlk:) echo "$value" ;; esac; done < /proc/$$/status
echo "$$ $(cut -d' ' -f5 /proc/$$/stat)")x");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line(stopped("exit status: 0")));
  ASSERT_TRUE(eventually([&] { return output_lines().size() == 3; }));
  auto lines = output_lines();  // SigBlk comes first in the file
  EXPECT_EQ(std::stoull(lines[0], nullptr, 16), 0u) << "no blocked signals";
  EXPECT_EQ(std::stoull(lines[1], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE not ignored";
  std::istringstream ids(lines[2]);
  pid_t pid = 0, group = 0;
  ids >> pid >> group;
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, ::getpgrp());
}

// A service that ends on its own comes back by itself, told to take up where it left off; the page
// hears of the end and of the restart to come. One stopped on purpose stays stopped.
TEST_F(Supervision, AServiceThatEndsOnItsOwnIsStartedAgainToResume) {
  make(RestartPolicy{.first_delay = 200ms});
  // The first run ends at once; the ones after it live and say how they were started.
  service_script(R"(here=$(dirname "$0"); echo "$$ $*" >> "$here/runs"
[ -e "$here/crashed" ] || { touch "$here/crashed"; exit 7; }
echo "ready $*"; while read -r line; do [ "$line" = '{"type":"shutdown"}' ] && exit 0; done)");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line("ready --resume"));
  EXPECT_EQ(output->lines().front(), stopped("exit status: 7"));
  EXPECT_EQ(output->lines()[1], error_line("Starting the desktop service again in 1 s."));
  ASSERT_TRUE(state->running_pid());

  // Ended on purpose: no restart, and a later start is a fresh one.
  state->shutdown();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(state->running_pid(), std::nullopt);
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line("ready "));
  auto runs = read_file(dir / "runs");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 3) << runs;
}

TEST_F(Supervision, APendingRestartGivesWayToAStartOrAShutdown) {
  make(RestartPolicy{.first_delay = 5s});
  service_script(R"(here=$(dirname "$0"); echo "$$" >> "$here/runs"
[ -e "$here/crashed" ] || { touch "$here/crashed"; exit 7; }
echo ready; exec sleep 30)");
  ASSERT_TRUE(state->start());
  ASSERT_TRUE(wait_for_line(error_line("Starting the desktop service again in 5 s.")));
  // The user does not wait for it: a start (a mode button) starts the service now.
  auto began = Clock::now();
  ASSERT_TRUE(state->start());
  EXPECT_LT(Clock::now() - began, 4s);
  ASSERT_TRUE(wait_for_line("ready"));
  auto pid = state->running_pid();
  ASSERT_TRUE(pid);

  // It dies again: a shutdown during the pause leaves nothing running, then or later.
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !state->running_pid(); }));
  state->shutdown();
  std::this_thread::sleep_for(300ms);
  auto runs = read_file(dir / "runs");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << runs;
  EXPECT_EQ(state->running_pid(), std::nullopt);
}

// The host application around it: service lines reach the page as events, and closing the
// window stops a running service with the shutdown line.
TEST(HostSupervision, ServiceLinesReachThePageAndClosingTheWindowStopsTheService) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  testing::FakeShell shell;
  testing::FakeDesktopActions actions;
  auto hub = write_script(dir / "cuevane-hub", R"(trap '' TERM; echo '{"type":"sidecar_ready"}'
while read -r line; do echo "$line" >> "$(dirname "$0")/input"; [ "$line" = '{"type":"shutdown"}' ] && exit 0; done)");
  SidecarOptions options;
  options.locate = [hub] { return Result<std::filesystem::path>(hub); };
  HostApp app(shell, actions, HostAppOptions{dir.path(), options});
  ASSERT_TRUE(app.on_setup());
  app.on_page_message(R"({"id":1,"cmd":"start_sidecar","args":{}})");
  ASSERT_TRUE(shell.run_ui_until([&] {
    return std::find(shell.scripts.begin(), shell.scripts.end(),
                     R"(window.__cuevane.emit("sidecar-output", "{\"type\":\"sidecar_ready\"}"))") !=
           shell.scripts.end();
  }));
  EXPECT_EQ(shell.scripts.front(), "window.__cuevane.settle(1, true, null)");
  // The page's web process dies: the service hears of it, to answer what the page was carrying.
  app.on_page_gone();
  shell.calls.clear();
  app.on_window_close_requested();
  EXPECT_EQ(read_file(dir / "input"), "{\"type\":\"page_gone\"}\n{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(shell.calls, std::vector<std::string>{"exit:0"});
  EXPECT_EQ(app.sidecar().running_pid(), std::nullopt);
}

}  // namespace
}  // namespace cuevane::host
