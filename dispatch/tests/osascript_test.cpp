// run_osascript against small fake `osascript` programs put first on PATH. PATH belongs to the whole
// process, so these tests live in their own executable and never run on several threads.
#include "dispatch/osascript.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "dispatch/script_text.h"

namespace cuevane::dispatch {
namespace {

namespace fs = std::filesystem;

// A temporary folder that holds the fake program, placed first on PATH until the end of the test.
class FakeOsascript {
 public:
  FakeOsascript() {
    char pattern[] = "/tmp/cuevane-osascript-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const char* path = std::getenv("PATH");
    if (path) saved_path_ = path;
  }
  ~FakeOsascript() {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Installs `body` as a POSIX shell program named osascript and puts it first on PATH.
  void install(const std::string& body) {
    const fs::path program = dir_ / "osascript";
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(program, fs::perms::owner_all);
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }

  // PATH holding only a folder without the program.
  void remove_from_path() { ::setenv("PATH", dir_.string().c_str(), 1); }

 private:
  fs::path dir_;
  std::optional<std::string> saved_path_;
};

TEST(RunOsascript, PassesOneDashEPerLineInOrderUnchanged) {
  FakeOsascript fake;
  fake.install(R"(for arg in "$@"; do printf '[%s]\n' "$arg"; done)");
  ScriptResult result = run_osascript({"tell application \"System Events\"", "  return \"a b\" & \\ ", "end tell"});
  ASSERT_TRUE(result.started) << result.start_error;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_bytes,
            "[-e]\n[tell application \"System Events\"]\n[-e]\n[  return \"a b\" & \\ ]\n[-e]\n[end tell]\n");
  EXPECT_TRUE(script_succeeded(result));
}

TEST(RunOsascript, ReportsExitStatusAndBothStreams) {
  FakeOsascript fake;
  fake.install(R"(printf ' out \377 \n'; printf 'execution error: nope (-128)\n' >&2; exit 3)");
  ScriptResult result = run_osascript({"x"});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_FALSE(script_succeeded(result));
  EXPECT_EQ(script_output_text(result), "out \xEF\xBF\xBD");
  EXPECT_EQ(script_error_text(result), "execution error: nope (-128)");
}

TEST(RunOsascript, StandardInputIsEmptyAndTheEnvironmentIsInherited) {
  FakeOsascript fake;
  fake.install(R"(cat; printf '%s' "$CUEVANE_FAKE_VALUE")");
  ::setenv("CUEVANE_FAKE_VALUE", "inherited", 1);
  ScriptResult result = run_osascript({"x"});
  ::unsetenv("CUEVANE_FAKE_VALUE");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_bytes, "inherited");
}

TEST(RunOsascript, LargeOutputOnBothStreamsDoesNotDeadlock) {
  FakeOsascript fake;
  fake.install("head -c 300000 /dev/zero | tr '\\000' e >&2; head -c 300000 /dev/zero | tr '\\000' o");
  ScriptResult result = run_osascript({"x"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_bytes.size(), 300000u);
  EXPECT_EQ(result.stderr_bytes.size(), 300000u);
}

TEST(RunOsascript, DeathBySignalIsAFailure) {
  FakeOsascript fake;
  fake.install("kill -KILL $$");
  ScriptResult result = run_osascript({"x"});
  ASSERT_TRUE(result.started);
  EXPECT_NE(result.exit_status, 0);
}

// A hung run: stopped at its bound together with what it started, and answered as timed out.
TEST(RunOsascript, AHungRunIsKilledWithItsChildrenAtItsBound) {
  FakeOsascript fake;
  const fs::path child_pid = fs::temp_directory_path() / ("cuevane-osascript-child-" + std::to_string(::getpid()));
  fake.install("echo started; sleep 60 & echo $! > " + child_pid.string() + "; wait");
  const auto began = std::chrono::steady_clock::now();
  ScriptResult result = run_osascript({"x"}, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(script_succeeded(result));
  EXPECT_EQ(result.stdout_bytes, "started\n");
  EXPECT_LT(took, std::chrono::seconds(20));  // far below the child's minute, on any machine
  std::ifstream in(child_pid);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  fs::remove(child_pid);
  // Killed with the group: gone, or dead and waiting for whoever adopted it to reap it.
  auto dead = [&] {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid_field, name, state;
    return !(stat >> pid_field >> name >> state) || state == "Z";
  };
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = dead();
    if (!gone) ::usleep(20'000);
  }
  EXPECT_TRUE(gone) << "the script's own child outlived it";
}

TEST(RunOsascript, AQuickRunWithinItsBoundIsNotTimedOut) {
  FakeOsascript fake;
  fake.install("printf ok");
  ScriptResult result = run_osascript({"x"}, std::chrono::milliseconds(5000));
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(script_succeeded(result));
  EXPECT_EQ(script_output_text(result), "ok");
}

TEST(RunOsascript, MissingProgramIsAStartFailureWithTheSystemText) {
  FakeOsascript fake;
  fake.remove_from_path();
  ScriptResult result = run_osascript({"x"});
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.start_error, "No such file or directory");
  EXPECT_FALSE(script_succeeded(result));
}

TEST(RunOsascript, LineWithANulByteIsRefusedBeforeStarting) {
  FakeOsascript fake;
  fake.install("exit 0");
  ScriptResult result = run_osascript({std::string("set x to \"a\0b\"", 15)});
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.start_error, "Invalid argument");
}

}  // namespace
}  // namespace cuevane::dispatch
