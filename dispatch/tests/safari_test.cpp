/*
 * Checks how a Google Slides deck in Safari is moved, blacked out and ended, and that full screen
 * and the toolbar are given back once after the engine changed them. A test scripts the answers of
 * world.system, dispatches a command, and compares the outcome text and the log of scripts, keys
 * and pauses. Because new answers replace old ones, tests set safari-url again once the fixture
 * has started the deck. The final test runs two ends at the same time to check that only one of
 * them performs each undo.
 */
#include "dispatch/safari.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "dispatch/tests/dispatch_world.h"

namespace cuevane::dispatch {
namespace {

using testing::DispatchWorld;
using testing::outcome;
using testing::ran;
using Log = std::vector<std::string>;

using testing::kDeck;
// The outcome expected when a next key leaves the deck on the slide it was on.
const std::string& kEnded = testing::kGoogleSlidesEndedError;

TEST(ExitOwnedSafariFullscreen, UndoesEachChangeOnce) {
  DispatchWorld world;
  SafariOwnership ownership;
  ownership.fullscreen_entered_by_cuevane = true;
  ownership.toolbar_hidden_by_cuevane = true;
  exit_owned_safari_fullscreen(world.system, ownership);
  // The second call must add nothing to the log, because the first one cleared both flags.
  exit_owned_safari_fullscreen(world.system, ownership);
  // The failed scripts are ignored, but the flags are cleared all the same.
  EXPECT_EQ(world.system.log(), (Log{"script safari-fs-off", "sleep 500", "script safari-toolbar-toggle"}));
  EXPECT_FALSE(ownership.fullscreen_entered_by_cuevane);
  EXPECT_FALSE(ownership.toolbar_hidden_by_cuevane);
}

// The engine's own changes are undone whether or not there is a present mode to leave.
TEST(SafariExitGoogleSlidesPresentation, NavigatesToTheEditFormAndAlwaysUndoes) {
  struct Case {
    std::optional<std::string> url;  // none: the front document cannot be read
    std::string edit;                // empty: no present mode to leave
  };
  // The slide query survives the change from /present to /edit. The last two rows have no present
  // page to leave, so only the undo remains.
  const std::vector<Case> cases{
      {kDeck + "/present?slide=id.g3", kDeck + "/edit?slide=id.g3"},
      {kDeck + "/present", kDeck + "/edit"},
      {kDeck + "/edit#slide=id.g3", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    DispatchWorld world;
    SafariOwnership ownership;
    ownership.toolbar_hidden_by_cuevane = true;
    // Without a URL the script stays unanswered and fails to start, which is how an unreadable
    // front document looks.
    if (c.url) world.system.answer("safari-url", {ran(*c.url)});
    Log expected{"script safari-url"};
    if (!c.edit.empty()) {
      world.expect_navigation(c.edit);
      world.system.answer("safari-navigate " + c.edit, {ran("")});
      expected.push_back("script safari-navigate " + c.edit);
    }
    // No "sleep 500" here: only the toolbar is owned, and the pause belongs to leaving full
    // screen.
    expected.push_back("script safari-toolbar-toggle");
    // The result tells whether present mode was left, not whether anything was undone: it is false
    // for the last two rows although the toolbar is toggled there too.
    EXPECT_EQ(safari_exit_google_slides_presentation(world.system, ownership), !c.edit.empty()) << c.url.value_or("");
    EXPECT_EQ(world.system.log(), expected);
    EXPECT_FALSE(ownership.toolbar_hidden_by_cuevane);
  }
}

// Safari running with a deck in present mode; the engine owns full screen and the hidden toolbar.
struct SafariDeck : ::testing::Test {
  void SetUp() override {
    world.run_safari();
    const std::string edit = kDeck + "/edit";
    world.system.answer("safari-url", {ran(edit)});
    world.expect_navigation(kDeck + "/present");
    world.system.answer("safari-navigate " + kDeck + "/present", {ran("")});
    // Together with the "false" for full screen below, this makes the start change both, so that
    // the tests begin with two changes to undo.
    world.system.answer("safari-toolbar-query", {ran("true")});
    world.system.answer("safari-toolbar-toggle", {ran("")});
    world.system.answer("safari-fs-query", {ran("false")});
    world.system.answer("safari-fs-on", {ran("")});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a deck
    // that did not start.
    ASSERT_TRUE(world.dispatch("START_PRESENTATION", "safari"));
    world.expect_navigation(edit_of_current);
    world.system.answer("safari-navigate " + edit_of_current, {ran("")});
    // Drops the lines of the start, so each test compares only what its own commands did.
    world.system.clear_log();
  }
  // One slide in both forms: leaving present mode on id.g5 has to land on the edit page of id.g5.
  const std::string current = kDeck + "/present?slide=id.g5";
  const std::string edit_of_current = kDeck + "/edit?slide=id.g5";
  DispatchWorld world;
};

TEST_F(SafariDeck, NextOnTheLastSlideWithSafariInFrontLeavesPresentMode) {
  // The newline has to be trimmed before the comparison, or Safari would not be recognised as the
  // front app.
  world.system.answer("se-frontmost-name", {ran("Safari\n")});
  // This single answer repeats, so the slide reads the same before and after the key, which marks
  // the last slide. The third read in the log belongs to the exit, which derives the edit page
  // from it.
  world.system.answer("safari-url", {ran(current)});
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "safari")), kEnded);
  EXPECT_EQ(world.system.log(),
            (Log{"script se-frontmost-name", "script safari-url", "key pid 104 124", "sleep 1100", "script safari-url",
                 "script safari-url", "script safari-navigate " + edit_of_current, "script safari-fs-off", "sleep 500",
                 "script safari-toolbar-toggle"}));
}

TEST_F(SafariDeck, NextBehindAnotherAppRecoversFocusOnce) {
  for (bool moves_after_recovery : {true, false}) {
    // Needed in each round, because the recovery in the round before brought Safari to the front.
    world.system.set_frontmost(testing::kCuevaneBundleId);
    world.system.answer("se-frontmost-name", {ran("Cuevane")});
    // The reads are: before the first key, after it, and after the recovery key. g5, g5, g6 is a
    // move; g5, g5, g5 is the end, and the repeated last answer then serves the exit's own read.
    world.system.answer("safari-url", {ran(current), ran(current),
                                       ran(moves_after_recovery ? kDeck + "/present?slide=id.g6" : current)});
    world.system.clear_log();
    EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "safari")),
              moves_after_recovery
                  ? "ok: Native key event posted to the frontmost app: Safari. Accessibility trust confirmed."
                  : kEnded);
    // The second activation with its second key is the one recovery; another attempt would show as
    // extra lines. The first round leaves the ownership flags set, so the second round still has
    // both changes to undo.
    Log expected{"script se-frontmost-name",  "script se-frontmost-name",
                 "activate com.apple.Safari", "script safari-url",
                 "key pid 104 124",           "sleep 1100",
                 "script safari-url",         "activate com.apple.Safari",
                 "key pid 104 124",           "sleep 1100",
                 "script safari-url"};
    if (!moves_after_recovery) {
      for (const char* step : {"script safari-url", "script safari-navigate ", "script safari-fs-off", "sleep 500",
                               "script safari-toolbar-toggle"}) {
        // The navigate entry ends in a space and gets its URL here. Wrapping the literal in
        // std::string compares the text and not two pointers.
        expected.push_back(step == std::string("script safari-navigate ") ? step + edit_of_current : step);
      }
    }
    EXPECT_EQ(world.system.log(), expected);
  }
}

// On slide id.p the key is taken as a move at once: no pause and no second read, even though the
// URL would still read the same.
TEST_F(SafariDeck, SlideIdPNeverWaits) {
  world.system.answer("se-frontmost-name", {ran("Safari")});
  world.system.answer("safari-url", {ran(kDeck + "/present?slide=id.p")});
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "safari")),
            "ok: Native key event posted to the frontmost app: Safari. Accessibility trust confirmed.");
  EXPECT_EQ(world.system.log(), (Log{"script se-frontmost-name", "script safari-url", "key pid 104 124"}));
}

TEST_F(SafariDeck, BlackScreenStatesAndRestoreBeforeAMove) {
  world.system.answer("se-frontmost-name", {ran("Safari")});
  world.system.answer("safari-url", {ran(current)});
  // Going black posts key 12 and then 11, while the restores below post 12 alone.
  EXPECT_EQ(outcome(world.dispatch("TOGGLE_BLACK_SCREEN", "safari", true)),
            "ok: Google Slides black-screen state set to black.");
  EXPECT_EQ(world.system.log(),
            (Log{"script se-frontmost-name", "script safari-url", "key pid 104 12", "key pid 104 11"}));

  world.system.clear_log();
  // The false argument asks for the restore first; the pause of 120 keeps it apart from the move
  // key that follows.
  EXPECT_EQ(outcome(world.dispatch("PREVIOUS_SLIDE", "safari", false)),
            "ok: Native key event posted to the frontmost app: Safari. Accessibility trust confirmed.");
  EXPECT_EQ(world.system.log(),
            (Log{"script se-frontmost-name", "script safari-url", "key pid 104 12", "sleep 120", "key pid 104 123"}));

  // Restoring from black skips the slide check: the slide before is not read.
  world.system.clear_log();
  (void)world.dispatch("NEXT_SLIDE", "safari", false);
  EXPECT_EQ(world.system.log(),
            (Log{"script se-frontmost-name", "script safari-url", "key pid 104 12", "sleep 120", "key pid 104 124"}));

  // Posts are counted from the start of the test, so 1 makes the next ones fail at once. The move
  // then stops at the restore and reports that, not a failed key.
  world.system.fail_key_posts_from(1);
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "safari", false)),
            "error: DESKTOP_COMMAND_FAILED: Safari did not restore the presentation from black screen.");
  EXPECT_EQ(outcome(world.dispatch("TOGGLE_BLACK_SCREEN", "safari", false)),
            "error: DESKTOP_COMMAND_FAILED: Safari did not accept the requested black-screen state.");
}

// This page has no present form to turn into an edit page, so the end posts key 53 and answers
// with the outcome of that key. The undo follows all the same.
TEST_F(SafariDeck, EndOnAnotherPageSendsEscapeThenUndoes) {
  world.system.answer("se-frontmost-name", {ran("Safari")});
  world.system.answer("safari-url", {ran("https://example.com/")});
  EXPECT_EQ(outcome(world.dispatch("END_PRESENTATION", "safari")),
            "ok: Native key event posted to the frontmost app: Safari. Accessibility trust confirmed.");
  EXPECT_EQ(world.system.log(), (Log{"script se-frontmost-name", "script safari-url", "key pid 104 53",
                                     "script safari-fs-off", "sleep 500", "script safari-toolbar-toggle"}));
}

// The presenter left present mode in Safari itself; the end still gives back the window as it was.
TEST_F(SafariDeck, EndAfterTheDeckLeftPresentModeUndoesWhatTheEngineOwns) {
  world.system.answer("se-frontmost-name", {ran("Safari")});
  world.system.answer("safari-url", {ran(edit_of_current)});
  EXPECT_EQ(outcome(world.dispatch("END_PRESENTATION", "safari")),
            "ok: Native key event posted to the frontmost app: Safari. Accessibility trust confirmed.");
  EXPECT_EQ(world.system.log(), (Log{"script se-frontmost-name", "script safari-url", "key pid 104 53",
                                     "script safari-fs-off", "sleep 500", "script safari-toolbar-toggle"}));
  // The first end cleared the ownership flags, so a second end may post its key but has nothing
  // left to undo.
  world.system.clear_log();
  (void)world.dispatch("END_PRESENTATION", "safari");
  EXPECT_EQ(world.system.count("script safari-fs-off"), 0) << "undone once only";
}

TEST_F(SafariDeck, FailedExitIsWorded) {
  world.system.answer("se-frontmost-name", {ran("Safari")});
  world.system.answer("safari-url", {ran(current)});
  // Replaces the successful answer from SetUp: the script now starts but exits with status 1.
  world.system.answer("safari-navigate " + edit_of_current, {testing::failed("nope")});
  EXPECT_EQ(outcome(world.dispatch("END_PRESENTATION", "safari")),
            "error: PRESENTATION_TARGET_SCRIPT_FAILED: Safari could not exit the Google Slides presentation.");
  EXPECT_EQ(world.system.count("script safari-toolbar-toggle"), 1);  // undone all the same
}

TEST(SafariOwnershipRace, TwoEndingRunsUndoEachChangeOnce) {
  DispatchWorld world;
  world.run_safari();
  world.system.answer("safari-toolbar-query", {ran("true")});
  world.system.answer("safari-toolbar-toggle", {ran("")});
  world.system.answer("safari-fs-query", {ran("false")});
  world.system.answer("safari-fs-on", {ran("")});
  world.system.answer("se-frontmost-name", {ran("Safari")});
  // Both runs reach the undo together; a run that undoes a change before clearing its flag would
  // meet the other one at the undo script instead of passing it alone.
  world.system.rendezvous_at("key pid 104 53", 2, std::chrono::seconds(5));
  // In a passing round the run that performs the undo waits here alone until the timeout, so it is
  // kept short, unlike the 5 seconds above, which both runs are expected to cut short by meeting.
  world.system.rendezvous_at("script safari-fs-off", 2, std::chrono::milliseconds(50));
  world.system.rendezvous_at("script safari-toolbar-toggle", 2, std::chrono::milliseconds(50));
  for (int round = 0; round < 20; ++round) {
    // The round before left the other page as the answer. A deck has to be readable again for the
    // start to take ownership anew, or there would be nothing to undo.
    world.system.answer("safari-url", {ran(kDeck + "/edit")});
    world.expect_navigation(kDeck + "/present");
    world.system.answer("safari-navigate " + kDeck + "/present", {ran("")});
    ASSERT_TRUE(world.dispatch("START_PRESENTATION", "safari"));
    world.system.answer("safari-url", {ran("https://example.com/")});
    world.system.clear_log();

    // A latch works only once, so each round makes its own. It releases both threads together, and
    // the joins below keep it alive for as long as they use it.
    std::latch start(2);
    auto end = [&] {
      start.arrive_and_wait();
      EXPECT_TRUE(world.dispatch("END_PRESENTATION", "safari"));
    };
    std::thread first(end), second(end);
    first.join();
    second.join();
    ASSERT_EQ(world.system.count("script safari-fs-off"), 1) << "round " << round;
    ASSERT_EQ(world.system.count("script safari-toolbar-toggle"), 1) << "round " << round;
    // Both runs post their key; only the undo is limited to one of them.
    ASSERT_EQ(world.system.count("key pid 104 53"), 2);
  }
}

}  // namespace
}  // namespace cuevane::dispatch
