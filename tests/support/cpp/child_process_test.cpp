#include "tests/support/cpp/child_process.h"

#include <cstdlib>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace cuevane::testing {
namespace {

using namespace std::chrono_literals;

// The child's environment is ours changed by `env`: a set variable wins over the inherited one
// (a second entry of the same name would lose to the first in getenv), an empty value removes it.
TEST(ChildProcessHarness, EnvironmentEntriesReplaceAndRemoveInheritedOnes) {
  ::setenv("CUEVANE_HARNESS_A", "outer", 1);
  ::setenv("CUEVANE_HARNESS_B", "outer", 1);
  ChildProcess child("/bin/sh", {"-c", R"(echo "$CUEVANE_HARNESS_A|${CUEVANE_HARNESS_B-unset}|$1")", "sh", "arg"},
                     {{"CUEVANE_HARNESS_A", "inner"}, {"CUEVANE_HARNESS_B", ""}});
  EXPECT_EQ(child.read_line(), "inner|unset|arg");
  EXPECT_EQ(child.wait_exit(), 0);
}

// A child that writes far more to stderr than a pipe holds still gets to stdout and to its end.
TEST(ChildProcessHarness, BothStreamsAreReadSoAChattyChildNeverBlocks) {
  ChildProcess child("/bin/sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' 'x' >&2; echo >&2; echo done; exit 3"});
  EXPECT_EQ(child.read_line(10s), "done");
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
  ASSERT_EQ(child.stderr_lines().size(), 1u);
  EXPECT_EQ(child.stderr_lines()[0].size(), 1000000u);
  EXPECT_EQ(child.read_line(100ms), std::nullopt);
  EXPECT_FALSE(child.write_line("nobody reads this"));
}

}  // namespace
}  // namespace cuevane::testing
