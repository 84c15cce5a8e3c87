/*
 * Covers the target catalogue: command labels, lookup by id or by a user's word, the JSON listing
 * of what runs and what is in front, and the choice made for "automatic". The listing ties these
 * together: it is built from the target table and the bundle ids seen on the desktop, and the
 * automatic choice reads records of the same shape. One test goes through the engine instead,
 * because asking System Events about Safari happens there and not in the pure listing function.
 */
#include "dispatch/catalogue.h"

#include <gtest/gtest.h>

#include "dispatch/tests/dispatch_world.h"

namespace cuevane::dispatch {
namespace {

// Tokens are matched exactly, without trimming or case folding. Text that is not a known command
// gets the fixed word COMMAND, so it is not echoed into a message.
TEST(CommandLabel, KnownTokensAndAnythingElse) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"START_PRESENTATION", "START PRESENTATION"},
      {"NEXT_SLIDE", "NEXT SLIDE"},
      {"PREVIOUS_SLIDE", "PREVIOUS SLIDE"},
      {"END_PRESENTATION", "END PRESENTATION"},
      {"TOGGLE_BLACK_SCREEN", "TOGGLE BLACK SCREEN"},
      {"PING", "PING"},
      {"next_slide", "COMMAND"},
      {" NEXT_SLIDE", "COMMAND"},
      {"", "COMMAND"},
  };
  for (const auto& [command, label] : cases) EXPECT_EQ(command_label(command), label) << command;
}

// Near misses give null, and so does "automatic": it is not a catalogue entry and has to be
// resolved to a real id before a lookup.
TEST(TargetById, ExactMatchOnly) {
  // ASSERT ends the test here on null, since the next line dereferences the result.
  ASSERT_NE(target_by_id(Platform::kMacOS, "chrome"), nullptr);
  EXPECT_EQ(target_by_id(Platform::kMacOS, "chrome")->display_name, "Google Chrome");
  EXPECT_EQ(target_by_id(Platform::kMacOS, "keynote")->bundle_id, "com.apple.iWork.Keynote");
  // Having no bundle id is what puts a null bundleId into this target's listing record.
  EXPECT_FALSE(target_by_id(Platform::kMacOS, "focused_window")->bundle_id.has_value());
  for (const char* id : {"Chrome", " chrome", "chrome ", "automatic", ""})
    EXPECT_EQ(target_by_id(Platform::kMacOS, id), nullptr) << id;
}

// With no running apps and no front-most bundle id, focused_window must still report itself as
// both running and frontmost, while the other five depend on what was passed in.
TEST(ListPresentationTargetsValue, NothingRunningOnlyFocusedWindowRuns) {
  nlohmann::json listing = list_presentation_targets_value(presentation_targets(Platform::kMacOS), {}, std::nullopt);
  ASSERT_EQ(listing.size(), 6u);
  // nlohmann::json keeps object keys sorted, so the dumped text does not depend on the order in
  // which the fields were filled in.
  EXPECT_EQ(
      listing[0].dump(),
      R"({"bundleId":null,"displayName":"Focused window","frontmost":true,"id":"focused_window","running":true,"type":"focused-window"})");
  std::vector<std::string> ids;
  for (const auto& record : listing) {
    ids.push_back(record["id"]);
    if (record["id"] != "focused_window") {
      EXPECT_FALSE(record["running"]);
      EXPECT_FALSE(record["frontmost"]);
    }
  }
  // The tests below index listings by this order: 1 is PowerPoint, 2 Keynote, 3 Chrome, 4 Safari
  // and 5 Firefox. Inserting a target shifts those positions.
  EXPECT_EQ(ids, (std::vector<std::string>{"focused_window", "powerpoint", "keynote", "chrome", "safari", "firefox"}));
}

TEST(ListPresentationTargetsValue, FrontmostNeedsTheExactBundleId) {
  nlohmann::json keynote_front = list_presentation_targets_value(
      presentation_targets(Platform::kMacOS), {"com.apple.iWork.Keynote"}, "com.apple.iWork.Keynote");
  EXPECT_EQ(
      keynote_front[2].dump(),
      R"({"bundleId":"com.apple.iWork.Keynote","displayName":"Apple Keynote","frontmost":true,"id":"keynote","running":true,"type":"native-presentation-app"})");
  // Index 0 is left out because focused_window is listed as frontmost whatever app is in front.
  for (size_t i : {1u, 3u, 4u, 5u}) EXPECT_FALSE(keynote_front[i]["frontmost"]) << i;

  // Chrome runs while a different bundle id, sharing its prefix, is in front. A prefix comparison
  // would wrongly mark Chrome as frontmost.
  nlohmann::json preview_front = list_presentation_targets_value(presentation_targets(Platform::kMacOS),
                                                                 {"com.google.Chrome"}, "com.google.Chrome.canary");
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
  // A single script for the whole listing: PowerPoint, Keynote and Firefox are absent from the
  // desktop too, yet nothing more is asked about them.
  EXPECT_EQ(world.system.log(), (std::vector<std::string>{"script se-safari-pid"}));

  world.run_safari();  // the workspace sees Safari: no script needed
  world.system.clear_log();
  (void)world.engine.list_presentation_targets();
  EXPECT_TRUE(world.system.log().empty());
}

// Spaces, hyphens and underscores count as the same separator, so "focused-window" finds
// focused_window. They are not dropped, though: "fire fox" does not find firefox. Keynote gives
// nothing here because the lookup covers Linux targets only.
TEST(TargetByWord, IdsAndNamesInAnyCaseOnThePlatformOnly) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"firefox", "firefox"},
      {"FIREFOX", "firefox"},
      {"Google Chrome", "chrome"},
      {"libreoffice-impress", "impress"},
      {"LibreOffice Impress", "impress"},
      {"Focused Window", "focused_window"},
      {"focused-window", "focused_window"},
      {"keynote", ""},
      {"automatic", ""},
      {"fire fox", ""},
      {"", ""},
  };
  for (const auto& [word, id] : cases) {
    const PresentationTarget* target = target_by_word(Platform::kLinux, word);
    EXPECT_EQ(target ? std::string(target->id) : "", id) << word;
  }
  EXPECT_EQ(target_by_word(Platform::kMacOS, "Apple Keynote")->id, "keynote");
}

// The same choices the control page makes for "Automatic" (for a terminal without its history).
TEST(ResolveAutomaticTarget, FrontmostThenLastSuccessfulThenTheOnlyOne) {
  // Only these four fields are filled in, so the choice has to work without type and bundleId.
  const auto record = [](const std::string& id, bool running, bool frontmost) {
    return nlohmann::json{{"id", id}, {"displayName", id + " app"}, {"running", running}, {"frontmost", frontmost}};
  };
  // Marked as running and in front, yet it must not win as the active app: if it did, no later
  // rule would ever be reached in the listings that contain it.
  const nlohmann::json focused = record("focused_window", true, true);
  using Status = AutomaticChoice::Status;
  // An empty id goes with kAmbiguous, where no target is chosen; kFallback still names
  // focused_window.
  struct Case {
    std::string name;
    nlohmann::json listing;
    std::optional<std::string> last;
    Status status;
    std::string id;
    std::string detail;
  };
  // An app in front wins only if it is also running. With Chrome and Firefox both running and
  // neither in front, a last target of "firefox" settles it, whereas "focused_window" as the last
  // target does not and leaves the choice ambiguous. A value that is not an array counts as
  // nothing running, not as an error.
  const std::vector<Case> cases{
      {"the app in front wins over the last one",
       {focused, record("firefox", true, false), record("impress", true, true)},
       "firefox",
       Status::kReady,
       "impress",
       "Using the active supported app."},
      {"a front-most app that is not running does not count",
       {focused, record("chrome", false, true), record("firefox", true, false)},
       std::nullopt,
       Status::kReady,
       "firefox",
       "Only one supported app is running."},
      {"the last successful one among several",
       {focused, record("chrome", true, false), record("firefox", true, false)},
       "firefox",
       Status::kReady,
       "firefox",
       "Using the last successful target."},
      {"several and no history",
       {focused, record("chrome", true, false), record("firefox", true, false)},
       "focused_window",
       Status::kAmbiguous,
       "",
       "Choose a specific presentation target or focus the slideshow window."},
      {"nothing running",
       {focused, record("chrome", false, false)},
       std::nullopt,
       Status::kFallback,
       "focused_window",
       "No supported presentation app is running."},
      {"not a listing", nlohmann::json::object(), std::nullopt, Status::kFallback, "focused_window",
       "No supported presentation app is running."},
      // A desktop that shows no app windows lists the focused window alone, and says why.
      {"the focused window alone",
       {focused},
       "firefox",
       Status::kFallback,
       "focused_window",
       std::string(kAppsNotListed)},
      {"nothing listed yet", nlohmann::json::array(), std::nullopt, Status::kFallback, "focused_window",
       "No supported presentation app is running."},
  };
  for (const Case& c : cases) {
    const AutomaticChoice choice = resolve_automatic_target(c.listing, c.last);
    EXPECT_EQ(choice.status, c.status) << c.name;
    EXPECT_EQ(choice.target_id, c.id) << c.name;
    // The detail is what tells the two kinds of fallback apart: a listing holding focused_window
    // alone gives kAppsNotListed, while an empty one says that no supported app is running.
    EXPECT_EQ(choice.detail, c.detail) << c.name;
  }
}

}  // namespace
}  // namespace cuevane::dispatch
