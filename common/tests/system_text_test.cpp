#include "common/system_text.h"

#include <cerrno>
#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace cuevane {
namespace {

int wait_status_of(const std::function<void()>& child_body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    child_body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(SystemText, ExitStatusOfRealChildren) {
  auto text_of = [](const std::function<void()>& body) {
    return exit_status_text(ExitStatus::from_wait_status(wait_status_of(body)));
  };
  EXPECT_EQ(text_of([] { ::_exit(3); }), "exit status: 3");
  EXPECT_EQ(text_of([] { ::_exit(0); }), "exit status: 0");
  EXPECT_EQ(text_of([] { ::raise(SIGKILL); }), "signal: 9 (SIGKILL)");
  EXPECT_EQ(text_of([] { ::raise(SIGTERM); }), "signal: 15 (SIGTERM)");
}

TEST(SystemText, CoreDumpAndUnnamedSignals) {
  // A core flag set by the system is reported after the name.
  EXPECT_EQ(ExitStatus::from_wait_status(SIGABRT | 0x80), (ExitStatus{true, SIGABRT, true}));
  EXPECT_EQ(exit_status_text({true, SIGABRT, true}), "signal: 6 (SIGABRT) (core dumped)");
  // A real-time signal has no abbreviation: the number alone.
  EXPECT_EQ(exit_status_text({true, SIGRTMIN + 3, false}), "signal: " + std::to_string(SIGRTMIN + 3));
}

TEST(SystemText, ErrnoText) {
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(system_error_text(EPIPE), "Broken pipe");
  EXPECT_FALSE(system_error_text(99999).empty());
}

}  // namespace
}  // namespace cuevane
