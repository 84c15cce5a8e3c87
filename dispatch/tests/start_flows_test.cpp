/*
 * Checks START_PRESENTATION for each target, and for Safari also the END_PRESENTATION that undoes
 * it. Native apps are started by script, Firefox by a shortcut key, Chrome according to the page
 * in its chosen tab, and Safari by rewriting the deck's URL and then adjusting toolbar and full
 * screen. Safari is the one flow here with state that outlives a command: what a start changed is
 * remembered and put back at the end, so those tests send several commands to one world. Answers
 * and the ordered system log are compared.
 */
#include "dispatch/start_flows.h"

#include <gtest/gtest.h>

#include "dispatch/tests/dispatch_world.h"

namespace cuevane::dispatch {
namespace {

using testing::DispatchWorld;
using testing::failed;
using testing::outcome;
using testing::ran;
using Log = std::vector<std::string>;

using testing::kDeck;

TEST(StartPresentation, FocusedWindowOnlyStartsTheTimer) {
  DispatchWorld world;
  // No target and "focused_window" must behave alike: both succeed so that the watch can start its
  // timer, yet nothing is done on the computer, as the empty log at the end confirms.
  for (std::optional<std::string> target :
       {std::optional<std::string>(), std::optional<std::string>("focused_window")}) {
    EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", target)),
              "ok: Focused window cannot be started automatically; presentation timer started on the watch.");
  }
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "automatic")),
            "error: Unsupported presentation target: automatic");
  EXPECT_TRUE(world.system.log().empty());
}

TEST(StartPresentation, NativeAppsRunTheirStartScriptThenComeToTheFront) {
  struct Case {
    std::string target, script;
    ScriptResult answer;
    std::string expected;
    Log log;
  };
  // A script that never started is worded "could not be requested", one that ran and failed "start
  // failed". The error text is trimmed and appended after a space, so "no presentation (-1728)\n"
  // ends the sentence without its newline, and empty text adds nothing. In the failing cases the
  // log stops at the script, so the app is not brought forward.
  const std::vector<Case> cases{
      {"keynote",
       "keynote-start",
       ran(""),
       "ok: Keynote slideshow start requested.",
       {"script keynote-start", "activate com.apple.iWork.Keynote"}},
      {"powerpoint",
       "ppt-start",
       ran(""),
       "ok: PowerPoint slideshow start requested.",
       {"script ppt-start", "activate com.microsoft.Powerpoint"}},
      {"keynote",
       "keynote-start",
       testing::not_started(),
       "error: PRESENTATION_TARGET_SCRIPT_FAILED: Keynote slideshow start could not be requested. No such file or "
       "directory",
       {"script keynote-start"}},
      {"powerpoint",
       "ppt-start",
       failed("no presentation (-1728)\n"),
       "error: PRESENTATION_TARGET_SCRIPT_FAILED: PowerPoint slideshow start failed. no presentation (-1728)",
       {"script ppt-start"}},
      {"powerpoint",
       "ppt-start",
       failed(""),
       "error: PRESENTATION_TARGET_SCRIPT_FAILED: PowerPoint slideshow start failed.",
       {"script ppt-start"}},
  };
  for (const Case& c : cases) {
    DispatchWorld world;
    // Both apps run in each case, so the log also proves that the other one is left alone.
    world.run_keynote();
    world.run_powerpoint();
    world.system.answer(c.script, {c.answer});
    EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", c.target)), c.expected);
    EXPECT_EQ(world.system.log(), c.log) << c.expected;
  }
}

TEST(StartPresentation, FirefoxGetsTheShortcutWhateverItShows) {
  DispatchWorld world;
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "firefox")),
            "error: PRESENTATION_TARGET_NOT_RUNNING: Firefox is not running.");
  world.run_firefox();
  world.system.clear_log();
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "firefox")),
            "ok: Google Slides start shortcut sent to Firefox: Command+Shift+Return. Presentation timer started on "
            "the watch.");
  // No script asks what Firefox is showing. The shortcut is logged as key 36 with its modifier
  // mask, and a 900 ms wait follows it before the answer.
  EXPECT_EQ(world.system.log(), (Log{"activate org.mozilla.firefox", "key pid 105 36 mask 0x120000", "sleep 900"}));

  // The start above left Firefox in front, where no activation would be needed. Putting Cuevane
  // back in front forces the path that has to activate and wait.
  world.system.set_frontmost(testing::kCuevaneBundleId);
  world.system.set_activation(true, /*brings_to_front=*/false);
  world.system.clear_log();
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "firefox")),
            "error: PRESENTATION_TARGET_ACTIVATION_FAILED: Firefox did not become frontmost.");
  // That is the activation plus ten entries of waiting. A shortcut sent in spite of the failure
  // would make the log longer.
  EXPECT_EQ(world.system.log().size(), 11u);
}

TEST(StartPresentation, ChromeByTheChosenTab) {
  struct Case {
    std::string tab_url, expected;
    Log tail;  // after the tab focus and activation
  };
  // The page decides what is left to do: a deck already in present mode and a Canva page need no
  // key, while a deck's edit page gets the start shortcut. Only that last case has a tail.
  const std::vector<Case> cases{
      {kDeck + "/present",
       "ok: Existing browser presentation activated in Google Chrome. Presentation timer started "
       "on the watch.",
       {}},
      {"https://www.canva.com/design/x/edit",
       "ok: Canva tab activated in Google Chrome. Start its slideshow using the website controls; presentation timer "
       "started on the watch.",
       {}},
      {kDeck + "/edit#slide=id.g1",
       "ok: Google Slides start shortcut sent to Google Chrome: Command+Shift+Return. Presentation timer started on "
       "the watch.",
       // the flow finds Chrome in front on a provider page, so it posts at once
       {"script se-frontmost-name", "script chrome-active-url", "key pid 103 36 mask 0x120000", "sleep 900"}},
  };
  for (const Case& c : cases) {
    DispatchWorld world;
    world.run_chrome();
    world.system.answer("chrome-listing", {ran("1\t1\t" + c.tab_url + "\n")});
    world.system.answer("chrome-active-url", {ran(c.tab_url)});
    world.system.answer("chrome-focus 1 1", {ran("")});
    // Needed by the edit case alone, whose shortcut flow asks for the front app; the other two
    // never run this script.
    world.system.answer("se-frontmost-name", {ran("Google Chrome")});
    EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "chrome")), c.expected);
    // The chosen tab is focused even though it is already the active one, as the active URL equals
    // the listed one in each case.
    Log expected{"script chrome-listing", "script chrome-active-url", "script chrome-focus 1 1", "sleep 120",
                 "activate com.google.Chrome"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(world.system.log(), expected) << c.expected;
  }
}

TEST(StartPresentation, ChromeWithoutAUniqueTab) {
  DispatchWorld world;
  world.run_chrome();
  // Two presenting decks and no readable active URL leave no way to choose. The command ends after
  // these two reads, with Chrome neither focused nor activated.
  world.system.answer("chrome-listing", {ran("1\t1\t" + kDeck + "a/present\n1\t2\t" + kDeck + "b/present\n")});
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "chrome")).substr(0, 42),
            "error: PRESENTATION_TARGET_AMBIGUOUS: No u");
  EXPECT_EQ(world.system.log(), (Log{"script chrome-listing", "script chrome-active-url"}));
}

// Safari running behind Cuevane on a deck's edit page.
struct SafariStart : ::testing::Test {
  void SetUp() override {
    world.run_safari();
    // Stands for the front document until a test replaces it; tests that later end the
    // presentation set a new answer first, because the fake does not follow the navigation by
    // itself.
    world.system.answer("safari-url", {ran(edit + "\n")});
    // Lets the log name the navigate script by its target URL. The last test of this file makes no
    // such call and sees the script's whole text instead.
    world.expect_navigation(present);
    world.system.answer("safari-navigate " + present, {ran("")});
  }
  const std::string edit = kDeck + "/edit#slide=id.g1";
  // The start swaps /edit for /present and keeps the fragment, so the show opens on the slide
  // being edited.
  const std::string present = kDeck + "/present#slide=id.g1";
  DispatchWorld world;
};

TEST_F(SafariStart, ToolbarTickedAndFullScreenFailing) {
  world.system.answer("safari-toolbar-query", {ran("true\n")});
  world.system.answer("safari-toolbar-toggle", {ran("")});
  // Full screen is off, so the flow has to switch it on, and that step then fails.
  world.system.answer("safari-fs-query", {ran("false")});
  world.system.answer("safari-fs-on", {failed("not allowed assistive access")});
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "safari")),
            "error: PRESENTATION_TARGET_SCRIPT_FAILED: Google Slides opened in Safari, but Safari could not enter full "
            "screen.");
  // The toolbar toggle appears twice: once to hide it and once, after full screen failed, to put
  // it back. A failed start must not leave the toolbar changed, since no later command would
  // restore it.
  EXPECT_EQ(world.system.log(),
            (Log{"script safari-url", "script safari-navigate " + present, "activate com.apple.Safari", "sleep 900",
                 "script safari-toolbar-query", "script safari-toolbar-toggle", "script safari-fs-query",
                 "script safari-fs-on", "script safari-toolbar-toggle"}));

  // Nothing is left owned: ending on another page only sends Escape.
  world.system.answer("safari-url", {ran("https://example.com/")});
  world.system.clear_log();
  EXPECT_EQ(outcome(world.dispatch("END_PRESENTATION", "safari")),
            "ok: Native key event posted to the frontmost app: Safari. Accessibility trust confirmed.");
  EXPECT_EQ(world.system.log(), (Log{"script se-frontmost-name", "script safari-url", "key pid 104 53"}));
}

TEST_F(SafariStart, OwnedChangesAreUndoneWhenThePresentationEnds) {
  // Both queries report a state the start has to change, so it owns both changes afterwards.
  world.system.answer("safari-toolbar-query", {ran("true")});
  world.system.answer("safari-toolbar-toggle", {ran("")});
  world.system.answer("safari-fs-query", {ran("false")});
  world.system.answer("safari-fs-on", {ran("")});
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "safari")),
            "ok: Google Slides present mode opened full screen in Safari. Presentation timer started on the watch.");

  // The page is now in present mode, which is what makes the end navigate back to the edit URL,
  // with the same fragment.
  world.system.answer("safari-url", {ran(present)});
  world.expect_navigation(edit);
  world.system.answer("safari-navigate " + edit, {ran("")});
  world.system.clear_log();
  EXPECT_EQ(outcome(world.dispatch("END_PRESENTATION", "safari")),
            "ok: Google Slides presentation ended in Safari and Safari full-screen state restored.");
  // Changes are undone in reverse order: first full screen off, then a 500 ms wait, then the
  // toolbar toggle.
  EXPECT_EQ(world.system.log(),
            (Log{"script se-frontmost-name", "script safari-url", "script safari-url", "script safari-navigate " + edit,
                 "script safari-fs-off", "sleep 500", "script safari-toolbar-toggle"}));
}

TEST_F(SafariStart, AlreadyFullScreenAndUntickedOwnsNothing) {
  // Toolbar already hidden and full screen already on: the user's own settings. The start succeeds
  // without changing them.
  world.system.answer("safari-toolbar-query", {ran("false")});
  world.system.answer("safari-fs-query", {ran("true")});
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "safari")).substr(0, 20), "ok: Google Slides pr");
  world.system.answer("safari-url", {ran("https://example.com/")});
  world.system.clear_log();
  (void)world.dispatch("END_PRESENTATION", "safari");
  // Undoing here would take away a full screen the user had chosen, and because the toolbar script
  // is a toggle, running it would show a toolbar that was hidden before.
  EXPECT_EQ(world.system.count("script safari-fs-off"), 0);
  EXPECT_EQ(world.system.count("script safari-toolbar-toggle"), 0);
}

TEST_F(SafariStart, ASecondStartKeepsWhatTheFirstOwns) {
  // The two answers serve the two starts in turn: the first finds a ticked toolbar, the second
  // finds it already unticked by the first. The full-screen query below works the same way.
  world.system.answer("safari-toolbar-query", {ran("true"), ran("false")});
  world.system.answer("safari-toolbar-toggle", {ran("")});
  world.system.answer("safari-fs-query", {ran("false"), ran("true")});
  world.system.answer("safari-fs-on", {ran("")});
  ASSERT_TRUE(world.dispatch("START_PRESENTATION", "safari"));
  // This start changes nothing itself. If it recorded that as its result, it would erase what the
  // first one owns and the end would restore nothing.
  ASSERT_TRUE(world.dispatch("START_PRESENTATION", "safari"));
  world.system.answer("safari-url", {ran("https://example.com/")});
  world.system.clear_log();
  (void)world.dispatch("END_PRESENTATION", "safari");
  // Each change is undone once, not once per start, and this happens even though the front page is
  // no longer the deck.
  EXPECT_EQ(world.system.count("script safari-fs-off"), 1);
  EXPECT_EQ(world.system.count("script safari-toolbar-toggle"), 1);
}

TEST(SafariStartErrors, EachStepWordsItsFailure) {
  const std::string prefix = "error: PRESENTATION_TARGET_SCRIPT_FAILED: ";
  struct Case {
    std::optional<ScriptResult> url;
    std::string expected;
  };
  // The cases go one step further each time: no answer from the URL script, an answer that is
  // empty once trimmed, a page of another site, a deck URL that is not an edit page, and finally a
  // good URL whose navigate script has no answer.
  const std::vector<Case> cases{
      {std::nullopt, prefix + "Safari has no readable front document."},
      {ran("\n"), prefix + "Safari has no readable front document."},
      {ran("https://example.com/edit"), prefix + "Safari's front tab is not a Google Slides deck."},
      {ran(kDeck + "/view"), prefix + "Safari's front tab is not a Google Slides deck."},
      {ran(kDeck + "/edit"), prefix + "Safari present mode could not be started."},
  };
  for (const Case& c : cases) {
    DispatchWorld world;
    world.run_safari();
    // Without an answer the URL script fails, which has to read the same as a Safari without a
    // document.
    if (c.url) world.system.answer("safari-url", {*c.url});
    EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "safari")), c.expected);
  }
  DispatchWorld world;  // no Safari process at all
  EXPECT_EQ(outcome(world.dispatch("START_PRESENTATION", "safari")),
            "error: PRESENTATION_TARGET_NOT_RUNNING: Safari is not running.");
}

TEST(SafariStartErrors, HostileFrontDocumentUrlIsEscapedIntoTheNavigateScript) {
  DispatchWorld world;
  world.run_safari();
  // Starts like a deck and ends in /edit, so it is accepted as an edit page and does reach the
  // navigate script. In between it carries quotes, a backslash and a raw newline.
  const std::string hostile = kDeck + "\" & (do shell script \"id\") & \"\\\n/edit";
  world.system.answer("safari-url", {ran(hostile)});
  (void)world.dispatch("START_PRESENTATION", "safari");
  const Log log = world.system.log();
  // Entry 0 is the URL read and entry 1 the navigate script; stopping here avoids indexing past a
  // shorter log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1],
            "script tell application \"Safari\"\n"
            "set URL of front document to \"https://docs.google.com/presentation/d/deck\\\" & (do shell script "
            "\\\"id\\\") & \\\"\\\\\\n/present\"\n"
            "activate\n"
            "end tell");
}

}  // namespace
}  // namespace cuevane::dispatch
