#include "common/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/system_text.h"

namespace cuevane {
namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// One field of /proc/PID/status, e.g. "SigIgn".
std::string proc_status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream rest(line.substr(field.size() + 1));
      std::string value;
      rest >> value;
      return value;
    }
  }
  return "";
}

bool gone_within(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SpawnChild, StreamsReachTheParentAndTheExitIsReaped) {
  auto child = spawn_child({"/bin/sh", "-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"}, {});
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(::write(child->stdin_fd.get(), "hello\n", 6), 6);
  child->stdin_fd.reset();
  EXPECT_EQ(read_all(child->stdout_fd.get()), "got hello\n");
  EXPECT_EQ(read_all(child->stderr_fd.get()), "oops\n");
  auto status = wait_for_child(child->pid);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(exit_status_text(ExitStatus::from_wait_status(*status)), "exit status: 3");
}

TEST(SpawnChild, AProgramThatCannotRunIsAnErrorWithTheSystemsText) {
  const struct {
    std::vector<std::string> argv;
    ChildSpawnOptions options;
    std::string error;
  } cases[] = {
      {{"/nonexistent/cuevane-program"}, {}, system_error_text(ENOENT)},
      {{"cuevane-no-such-program-on-path"}, {.search_path = true}, system_error_text(ENOENT)},
      {{"/tmp"}, {}, system_error_text(EACCES)},  // a folder
      {{std::string("/bin/echo\0x", 11)}, {}, system_error_text(EINVAL)},
      {{}, {}, system_error_text(EINVAL)},
  };
  for (const auto& c : cases) {
    auto child = spawn_child(c.argv, c.options);
    ASSERT_FALSE(child) << (c.argv.empty() ? "(no argv)" : c.argv[0]);
    EXPECT_EQ(child.error().text(), c.error);
  }
}

TEST(SpawnChild, TheChildStartsWithDefaultSignalsWhateverTheParentIgnoresOrBlocks) {
  // Our processes ignore SIGPIPE and may have signals blocked on the spawning thread.
  struct sigaction ignore {
  }, previous_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous_action);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

  auto child = spawn_child({"sleep", "5"}, {.stdin_from_null = true, .search_path = true});

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous_action, nullptr);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->stdin_fd);
  const unsigned long long ignored = std::stoull(proc_status_field(child->pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
  EXPECT_EQ(proc_status_field(child->pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(::getpgid(child->pid), ::getpgrp()) << "shares our group unless asked";
  EXPECT_TRUE(signal_child(child->pid, SIGTERM));
  auto status = wait_for_child(child->pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_status_text(ExitStatus::from_wait_status(*status)), "signal: 15 (SIGTERM)");
}

TEST(SpawnChild, OwnGroupIsStoppedWholeByOneSignal) {
  // The child starts a grandchild in its group; KILL to the group leaves neither.
  auto child = spawn_child({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, {.own_process_group = true});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  std::string first_line;
  char c;
  while (::read(child->stdout_fd.get(), &c, 1) == 1 && c != '\n') first_line.push_back(c);
  const pid_t grandchild = std::stoi(first_line);
  EXPECT_EQ(::getpgid(grandchild), child->pid);

  EXPECT_TRUE(signal_child(child->pid, SIGKILL, /*whole_group=*/true));
  ASSERT_TRUE(wait_for_child(child->pid));
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(5)));
}

TEST(SpawnChild, DiesWithItsParent) {
  // A middle process starts the child and dies at once: the child must not live on.
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    auto child = spawn_child({"sleep", "30"}, {.die_with_parent = true, .stdin_from_null = true, .search_path = true});
    const pid_t pid = child ? child->pid : -1;
    ssize_t written = ::write(pid_pipe[1], &pid, sizeof pid);
    ::_exit(written == sizeof pid ? 0 : 1);
  }
  ::close(pid_pipe[1]);
  pid_t orphan = -1;
  ASSERT_EQ(::read(pid_pipe[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(pid_pipe[0]);
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(wait_for_child(middle));
  EXPECT_TRUE(gone_within(orphan, std::chrono::seconds(5)));
  if (::kill(orphan, 0) == 0) ::kill(orphan, SIGKILL);
}

TEST(SignalChild, RefusesPidsThatAddressMoreThanOneProcess) {
  for (pid_t pid : {0, -1, -12345}) EXPECT_FALSE(signal_child(pid, 0)) << pid;
  EXPECT_TRUE(signal_child(::getpid(), 0));
}

TEST(WaitForChild, ANonChildIsAnErrorWithTheSystemsText) {
  auto status = wait_for_child(::getppid());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), system_error_text(ECHILD));
}

}  // namespace
}  // namespace cuevane
