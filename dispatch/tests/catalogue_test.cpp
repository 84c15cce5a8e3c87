#include "dispatch/catalogue.h"

#include <gtest/gtest.h>

#include "dispatch/tests/dispatch_world.h"

namespace cuevane::dispatch {
namespace {

TEST(CommandLabel, KnownTokensAndAnythingElse) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"START_PRESENTATION", "START PRESENTATION"}, {"NEXT_SLIDE", "NEXT SLIDE"},
      {"PREVIOUS_SLIDE", "PREVIOUS SLIDE"},         {"END_PRESENTATION", "END PRESENTATION"},
      {"TOGGLE_BLACK_SCREEN", "TOGGLE BLACK SCREEN"}, {"PING", "PING"},
      {"next_slide", "COMMAND"},                    {" NEXT_SLIDE", "COMMAND"},
      {"", "COMMAND"},
  };
  for (const auto& [command, label] : cases) EXPECT_EQ(command_label(command), label) << command;
}

TEST(TargetById, ExactMatchOnly) {
  ASSERT_NE(target_by_id(Platform::kMacOS, "chrome"), nullptr);
  EXPECT_EQ(target_by_id(Platform::kMacOS, "chrome")->display_name, "Google Chrome");
  EXPECT_EQ(target_by_id(Platform::kMacOS, "keynote")->bundle_id, "com.apple.iWork.Keynote");
  EXPECT_FALSE(target_by_id(Platform::kMacOS, "focused_window")->bundle_id.has_value());
  for (const char* id : {"Chrome", " chrome", "chrome ", "automatic", ""}) EXPECT_EQ(target_by_id(Platform::kMacOS, id), nullptr) << id;
}

TEST(ListPresentationTargetsValue, NothingRunningOnlyFocusedWindowRuns) {
  nlohmann::json listing = list_presentation_targets_value(presentation_targets(Platform::kMacOS), {}, std::nullopt);
  ASSERT_EQ(listing.size(), 6u);
  EXPECT_EQ(listing[0].dump(),
            R"({"bundleId":null,"displayName":"Focused window","frontmost":true,"id":"focused_window","running":true,"type":"focused-window"})");
  std::vector<std::string> ids;
  for (const auto& record : listing) {
    ids.push_back(record["id"]);
    if (record["id"] != "focused_window") {
      EXPECT_FALSE(record["running"]);
      EXPECT_FALSE(record["frontmost"]);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"focused_window", "powerpoint", "keynote", "chrome", "safari", "firefox"}));
}

TEST(ListPresentationTargetsValue, FrontmostNeedsTheExactBundleId) {
  nlohmann::json keynote_front =
      list_presentation_targets_value(presentation_targets(Platform::kMacOS), {"com.apple.iWork.Keynote"}, "com.apple.iWork.Keynote");
  EXPECT_EQ(keynote_front[2].dump(),
            R"({"bundleId":"com.apple.iWork.Keynote","displayName":"Apple Keynote","frontmost":true,"id":"keynote","running":true,"type":"native-presentation-app"})");
  for (size_t i : {1u, 3u, 4u, 5u}) EXPECT_FALSE(keynote_front[i]["frontmost"]) << i;

  nlohmann::json preview_front = list_presentation_targets_value(presentation_targets(Platform::kMacOS), {"com.google.Chrome"},
                                                                 "com.google.Chrome.canary");
  EXPECT_TRUE(preview_front[3]["running"]);
  EXPECT_FALSE(preview_front[3]["frontmost"]);
}

TEST(ListPresentationTargets, SafariCountsAsRunningThroughSystemEvents) {
  testing::DispatchWorld world;
  world.run_chrome();
  world.system.set_frontmost(std::string(kChromeBundleId));
  world.system.answer("se-safari-pid", {testing::ran("4242\n")});
  nlohmann::json listing = world.engine.list_presentation_targets();
  EXPECT_TRUE(listing[3]["running"]);
  EXPECT_TRUE(listing[3]["frontmost"]);
  EXPECT_TRUE(listing[4]["running"]);  // found only by the fallback
  EXPECT_FALSE(listing[5]["running"]);
  EXPECT_EQ(world.system.log(), (std::vector<std::string>{"script se-safari-pid"}));

  world.run_safari();  // the workspace sees Safari: no script needed
  world.system.clear_log();
  (void)world.engine.list_presentation_targets();
  EXPECT_TRUE(world.system.log().empty());
}

}  // namespace
}  // namespace cuevane::dispatch
