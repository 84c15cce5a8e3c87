/*
 * Checks how the dispatcher finds a target's process id and waits for an application to reach the
 * front. A DispatchWorld supplies a recording desktop: prepared script results go in through
 * answer(), and log() gives back the calls made, so a test can pin both the value returned and the
 * work spent on it.
 */
#include "dispatch/app_focus.h"

#include <gtest/gtest.h>

#include "dispatch/tests/dispatch_world.h"

namespace cuevane::dispatch {
namespace {

using testing::DispatchWorld;
using testing::ran;

// An optional plus sign and digits must fill the whole string, and the value must be at least 1
// and fit in 32 signed bits: 2147483647 passes, 2147483648 gives none instead of wrapping.
TEST(ParseProcessId, SignedDecimalOfARealProcess) {
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases{
      {"4242", 4242},      {"+17", 17},           {"2147483647", 2147483647}, {"2147483648", std::nullopt},
      {"", std::nullopt},  {"42a", std::nullopt}, {" 42", std::nullopt},      {"4 2", std::nullopt},
      {"0", std::nullopt}, {"-5", std::nullopt},  {"+-5", std::nullopt},      {"+", std::nullopt},
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_process_id(text), pid) << text;
}

TEST(TargetProcessId, SystemEventsFallbackIsForSafariOnly) {
  DispatchWorld world;
  world.system.answer("se-safari-pid", {ran("4242\n")});
  EXPECT_EQ(target_process_id(world.system, *target_by_id(Platform::kMacOS, "safari")), 4242);
  EXPECT_EQ(target_process_id(world.system, *target_by_id(Platform::kMacOS, "chrome")), std::nullopt);
  EXPECT_EQ(target_process_id(world.system, *target_by_id(Platform::kMacOS, "focused_window")), std::nullopt);
  // One entry for three lookups: Chrome is not running either, yet no script is tried for it.
  EXPECT_EQ(world.system.log(), (std::vector<std::string>{"script se-safari-pid"}));

  world.system.answer("se-safari-pid", {ran("42x\n")});
  EXPECT_EQ(target_process_id(world.system, *target_by_id(Platform::kMacOS, "safari")), std::nullopt);
  // "42" would parse; the failing exit status alone discards it.
  world.system.answer("se-safari-pid", {ran("42", 1)});
  EXPECT_EQ(target_process_id(world.system, *target_by_id(Platform::kMacOS, "safari")), std::nullopt);

  // Once Safari is in the application list its id (104) comes from there, so the log stays empty.
  world.run_safari();
  world.system.clear_log();
  EXPECT_EQ(target_process_id(world.system, *target_by_id(Platform::kMacOS, "safari")), testing::kSafariPid);
  EXPECT_TRUE(world.system.log().empty());
}

TEST(WaitForFrontmostBundleId, ReturnsAtOnceOrAfterTenPolls) {
  DispatchWorld world;
  EXPECT_TRUE(wait_for_frontmost_bundle_id(world.system, testing::kCuevaneBundleId));
  EXPECT_TRUE(world.system.log().empty());

  // Cuevane stays in front, so each of the ten reads fails and is followed by a pause.
  EXPECT_FALSE(wait_for_frontmost_bundle_id(world.system, "com.apple.Safari"));
  EXPECT_EQ(world.system.log(), testing::waits_for_front(10));
}

TEST(SystemEventsFrontmostProcessName, EmptyOrFailedIsNone) {
  DispatchWorld world;
  // Handed out in order, one per call: a name to trim, blank output, then a good name from a
  // failed run.
  world.system.answer("se-frontmost-name", {ran("Safari\n"), ran("  \n"), ran("Safari", 1)});
  EXPECT_EQ(system_events_frontmost_process_name(world.system), "Safari");
  EXPECT_EQ(system_events_frontmost_process_name(world.system), std::nullopt);
  EXPECT_EQ(system_events_frontmost_process_name(world.system), std::nullopt);
}

}  // namespace
}  // namespace cuevane::dispatch
