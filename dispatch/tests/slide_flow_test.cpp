/*
 * Sends whole commands through DispatchWorld, whose fake system holds scripted answers, and
 * compares both the answer's wording and the ordered log of scripts, activations, keys and waits.
 * A command passes the permission check, then the command and target checks, then the flow for its
 * target: system-wide keys, keys to one process, or scripts. Each test sets up running apps, front
 * app and script answers before it dispatches. Because the log is compared whole, an extra read or
 * wait fails a test just as a missing key does.
 */
#include "dispatch/slide_flow.h"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/error_codes.h"

#include "dispatch/tests/dispatch_world.h"

namespace cuevane::dispatch {
namespace {

using testing::DispatchWorld;
using testing::outcome;
using testing::ran;
using Log = std::vector<std::string>;

using testing::kDeck;
const std::string& kEnded = testing::kGoogleSlidesEndedError;

// The engine's failures carry their code apart from the sentence, so the host and the tools can
// word them at the boundary; a code glued into the sentence would read the same on the wire.
TEST(DispatchEntry, FailuresCarryTheirCodeApartFromTheSentence) {
  // Each case changes a new world through arrange before dispatching. ErrorCode{} marks failures
  // that carry no particular code, here an unknown target or command.
  struct Case {
    const char* name;
    std::function<void(DispatchWorld&)> arrange;
    std::string command;
    std::optional<std::string> target;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"no permission", [](DispatchWorld& w) { w.system.set_trusted(false); }, "NEXT_SLIDE", "firefox",
       protocol::kInputPermissionRequired,
       "Accessibility permission is not granted to Cuevane. Re-enable Cuevane in Accessibility Settings, then quit "
       "and reopen it."},
      {"not running", [](DispatchWorld&) {}, "NEXT_SLIDE", "firefox", protocol::kTargetNotRunning,
       "Firefox is not running."},
      {"show ended",
       [](DispatchWorld& w) {
         // The script's stderr is cut down to its sentence: "execution error: " in front and "
         // (-128)" behind are both gone from the expected message, and the ending is reported as
         // its own code.
         w.run_keynote();
         w.system.answer("keynote-next", {testing::failed("execution error: Keynote slide show ended. (-128)")});
       },
       "NEXT_SLIDE", "keynote", protocol::kSlideshowEnded, "Keynote slide show ended."},
      {"unknown target", [](DispatchWorld&) {}, "NEXT_SLIDE", "automatic", ErrorCode{},
       "Unsupported presentation target: automatic"},
      {"unknown command", [](DispatchWorld&) {}, "next", "firefox", ErrorCode{},
       "Unsupported presentation command: next"},
  };
  for (const Case& c : cases) {
    DispatchWorld world;
    c.arrange(world);
    auto result = world.dispatch(c.command, c.target);
    // Reading error() below needs a failure, so an unexpected success has to stop the test here.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST(DispatchEntry, PingNeedsNothing) {
  DispatchWorld world;
  // Neither missing trust nor a target that does not exist matters to PING, so it must be answered
  // ahead of both checks.
  world.system.set_trusted(false);
  EXPECT_EQ(outcome(world.dispatch("PING", "no such target")), "ok: PING acknowledged; no keyboard event sent.");
  EXPECT_TRUE(world.system.log().empty());
}

TEST(DispatchEntry, PermissionIsCheckedBeforeTheCommand) {
  const std::string permission =
      "error: PRESENTATION_INPUT_PERMISSION_REQUIRED: Accessibility permission is not granted to Cuevane. Re-enable "
      "Cuevane in Accessibility Settings, then quit and reopen it.";
  DispatchWorld world;
  world.system.set_trusted(false);
  // Lower-case "ping" is not a known command, yet without trust it gets the permission error,
  // which shows which check comes first.
  for (const char* command : {"ping", "NEXT_SLIDE", "START_PRESENTATION"}) {
    EXPECT_EQ(outcome(world.dispatch(command)), permission) << command;
  }
  // With trust back, names must match exactly: case counts, a trailing newline is not trimmed, and
  // an empty target is refused instead of being read as no target. None of these refusals may
  // reach the system.
  world.system.set_trusted(true);
  EXPECT_EQ(outcome(world.dispatch("ping")), "error: Unsupported presentation command: ping");
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE\n")), "error: Unsupported presentation command: NEXT_SLIDE\n");
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "automatic")), "error: Unsupported presentation target: automatic");
  EXPECT_EQ(outcome(world.dispatch("END_PRESENTATION", "")), "error: Unsupported presentation target: ");
  EXPECT_TRUE(world.system.log().empty());
}

TEST(FocusedWindow, KeysGoSystemWideUnlessCuevaneIsInFront) {
  DispatchWorld world;
  // No target means the focused window, and a new world has Cuevane itself in front. Keys would
  // then land in Cuevane, so the command is refused before anything is posted.
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE")),
            "error: Cuevane is the frontmost app. Click your presentation window, then press the watch button again.");
  EXPECT_TRUE(world.system.log().empty());

  world.run_keynote();
  // Although Keynote is in front, this target uses no script and no process id; the app's identity
  // only supplies the name in the answer.
  world.system.set_frontmost(std::string(kKeynoteBundleId));
  const std::vector<std::pair<std::string, std::string>> keys{
      {"NEXT_SLIDE", "124"}, {"PREVIOUS_SLIDE", "123"}, {"END_PRESENTATION", "53"}, {"TOGGLE_BLACK_SCREEN", "11"}};
  for (const auto& [command, code] : keys) {
    world.system.clear_log();
    // The false is the requested black-screen state. This flow cannot set a state, so
    // TOGGLE_BLACK_SCREEN still posts its one key, 11, even when false is asked for.
    EXPECT_EQ(outcome(world.dispatch(command, "focused_window", false)),
              "ok: Native key event posted to the frontmost app: Keynote. Accessibility trust confirmed.");
    EXPECT_EQ(world.system.log(), (Log{"key system-wide " + code})) << command;
  }

  // When the front app cannot be identified the key is still posted, and the answer just leaves
  // out the ": Keynote" part.
  world.system.set_frontmost_name_only(std::nullopt, std::nullopt);
  world.system.clear_log();
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE")),
            "ok: Native key event posted to the frontmost app. Accessibility trust confirmed.");
  world.system.fail_key_posts_from(2);
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE")), "error: Cuevane could not create macOS keyboard events.");
}

TEST(KeyTargets, PermissionLostAfterTheEntryCheckIsReportedAfterPosting) {
  DispatchWorld world;
  world.run_firefox();
  world.system.set_trust_answers({true, false});  // the entry reads true, the flow false
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "firefox")),
            "error: PRESENTATION_INPUT_PERMISSION_REQUIRED: Accessibility permission not granted to Cuevane. macOS "
            "silently dropped the key event. Grant Accessibility access, then quit and reopen Cuevane.");
  // The activation and the key are both in the log although the answer is an error, so this error
  // does not mean that the command stopped before posting.
  EXPECT_EQ(world.system.log(), (Log{"activate org.mozilla.firefox", "key pid 105 124"}));
}

TEST(KeyTargets, RunningCheckAndActivation) {
  DispatchWorld world;
  // The running check comes first and leaves no trace: an app that is not running is neither
  // launched nor activated.
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "firefox")),
            "error: PRESENTATION_TARGET_NOT_RUNNING: Firefox is not running.");
  EXPECT_TRUE(world.system.log().empty());

  world.run_firefox();
  world.system.set_activation(false);
  EXPECT_EQ(outcome(world.dispatch("PREVIOUS_SLIDE", "firefox")),
            "error: PRESENTATION_TARGET_ACTIVATION_FAILED: Could not activate Firefox.");

  // Here the activation request is accepted but Firefox never reaches the front. The flow polls
  // for a bounded number of waits and then gives up without a key, since success of the request
  // alone is not proof of focus.
  world.system.set_activation(true, /*brings_to_front=*/false);
  world.system.clear_log();
  EXPECT_EQ(outcome(world.dispatch("PREVIOUS_SLIDE", "firefox")),
            "error: PRESENTATION_TARGET_ACTIVATION_FAILED: Firefox did not become frontmost.");
  Log expected{"activate org.mozilla.firefox"};
  for (const auto& wait : testing::waits_for_front(10)) expected.push_back(wait);
  EXPECT_EQ(world.system.log(), expected);

  // With Firefox already in front, the key to process 105 is the whole log: no activation and no
  // waiting.
  world.system.set_frontmost(std::string(kFirefoxBundleId));  // already in front: no activation
  world.system.clear_log();
  EXPECT_EQ(outcome(world.dispatch("END_PRESENTATION", "firefox")),
            "ok: Native key event posted to the frontmost app: Firefox. Accessibility trust confirmed.");
  EXPECT_EQ(world.system.log(), (Log{"key pid 105 53"}));
}

TEST(KeyTargets, KeynoteBlackScreenIsAKeyToItsProcess) {
  DispatchWorld world;
  world.run_keynote();
  // NEXT_SLIDE for Keynote goes through the keynote-next script, but black screen has no script
  // here: Keynote is brought to the front and key 11 goes to its process, 101.
  EXPECT_EQ(outcome(world.dispatch("TOGGLE_BLACK_SCREEN", "keynote", true)),
            "ok: Native key event posted to the frontmost app: Keynote. Accessibility trust confirmed.");
  EXPECT_EQ(world.system.log(), (Log{"activate com.apple.iWork.Keynote", "key pid 101 11"}));
}

// Chrome in front on a deck tab, so no tab needs choosing.
void chrome_in_front(DispatchWorld& world) {
  world.run_chrome();
  // The front app is set in two places because they are read separately: the system's own state
  // decides whether an activation is needed, and the se-frontmost-name script is what the Chrome
  // flow asks first. If they disagreed, the logs below would differ.
  world.system.set_frontmost(std::string(kChromeBundleId));
  world.system.answer("se-frontmost-name", {ran("Google Chrome\n")});
}

TEST(Chrome, BlackScreenStateOnGoogleSlides) {
  for (bool black : {true, false}) {
    DispatchWorld world;
    chrome_in_front(world);
    // A single answer serves repeated calls of the same script, so this one URL covers both reads
    // in the expected log.
    world.system.answer("chrome-active-url", {ran(kDeck + "/present?slide=id.g2\n")});
    EXPECT_EQ(outcome(world.dispatch("TOGGLE_BLACK_SCREEN", "chrome", black)),
              black ? "ok: Google Slides black-screen state set to black."
                    : "ok: Google Slides black-screen state set to visible.");
    // The state is set, not flipped: key 12 is posted for either request and key 11 follows only
    // for black. Asking twice for the same state therefore sends the same keys twice, without
    // needing to know the current one.
    Log expected{"script se-frontmost-name", "script chrome-active-url", "script chrome-active-url", "key pid 103 12"};
    if (black) expected.push_back("key pid 103 11");
    EXPECT_EQ(world.system.log(), expected);
  }
}

TEST(Chrome, BlackScreenKeyRefused) {
  DispatchWorld world;
  chrome_in_front(world);
  world.system.answer("chrome-active-url", {ran(kDeck + "/present\n")});
  world.system.fail_key_posts_from(2);
  // A refused key must surface as a failed command here, not as a black-screen state that was set.
  EXPECT_EQ(outcome(world.dispatch("TOGGLE_BLACK_SCREEN", "chrome", true)),
            "error: DESKTOP_COMMAND_FAILED: Google Chrome did not accept the requested black-screen state.");
}

TEST(Chrome, NextOnTheLastSlideWithoutTabFocusEndsAndLeavesPresentMode) {
  DispatchWorld world;
  chrome_in_front(world);
  // The URL stays at id.g9 before and after the key. An unchanged slide after the 1100 ms wait is
  // taken as the end of the show.
  world.system.answer("chrome-active-url", {ran(kDeck + "/present?slide=id.g9\n")});
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "chrome")), kEnded);
  // No tab was focused by this command, so lost tab focus is not suspected: there is one key, one
  // wait, one check and no second try.
  EXPECT_EQ(world.system.log(),
            (Log{"script se-frontmost-name", "script chrome-active-url", "script chrome-active-url",
                 "script chrome-active-url", "key pid 103 124", "sleep 1100", "script chrome-active-url"}));
}

TEST(Chrome, NextOnSlideIdPNeverWaits) {
  DispatchWorld world;
  chrome_in_front(world);
  // On slide id.p an unchanged URL is not treated as the end of the show. The command succeeds
  // right after the key, without the wait and the final read seen in the test above.
  world.system.answer("chrome-active-url", {ran(kDeck + "/present#slide=id.p\n")});
  EXPECT_EQ(outcome(world.dispatch("NEXT_SLIDE", "chrome")),
            "ok: Google Slides command delivered directly to the Google Chrome process.");
  EXPECT_EQ(world.system.log(), (Log{"script se-frontmost-name", "script chrome-active-url", "script chrome-active-url",
                                     "script chrome-active-url", "key pid 103 124"}));
}

TEST(Chrome, NextAfterTabFocusRecoversFocusOnceBeforeGivingUp) {
  const std::string before = kDeck + "/present?slide=id.g1", after = kDeck + "/present?slide=id.g2";
  for (bool changes_after_recovery : {true, false}) {
    DispatchWorld world;
    world.run_chrome();
    // Listing lines hold window, tab and URL, separated by tabs. The active page is no
    // presentation and just one listed tab is, so window 2, tab 1 is chosen, hence "chrome-focus 2
    // 1".
    world.system.answer("chrome-listing", {ran("1\t1\thttps://example.com/\n2\t1\t" + before + "\n")});
    world.system.answer("chrome-focus 2 1", {ran("")});
    // listing's active read, slide before, label, check, recovery's active read, final check
    world.system.answer("chrome-active-url", {ran("https://example.com/"), ran(before), ran(before), ran(before),
                                              ran(before), ran(changes_after_recovery ? after : before)});
    EXPECT_EQ(
        outcome(world.dispatch("NEXT_SLIDE", "chrome")),
        changes_after_recovery ? "ok: Google Slides command delivered directly to the Google Chrome process." : kEnded);
    // Both runs leave the same log. After the first unchanged check the tab is listed and focused
    // again and the key is sent a second time; Chrome is already in front by then, so there is no
    // second activation. A further unchanged check ends the attempt, which limits a press to two
    // keys.
    EXPECT_EQ(world.system.log(),
              (Log{"script se-frontmost-name", "script chrome-listing", "script chrome-active-url",
                   "script chrome-focus 2 1", "sleep 120", "activate com.google.Chrome", "script chrome-active-url",
                   "script chrome-active-url", "key pid 103 124", "sleep 1100", "script chrome-active-url",
                   "script chrome-listing", "script chrome-active-url", "script chrome-focus 2 1", "sleep 120",
                   "key pid 103 124", "sleep 1100", "script chrome-active-url"}));
  }
}

TEST(Chrome, TwoPresentingTabsNoneActiveIsAmbiguous) {
  DispatchWorld world;
  world.run_chrome();
  // The appended letters make two different decks, both presenting, while the active tab is
  // neither. Picking one would be a guess, so no tab is focused and no key is sent.
  world.system.answer("chrome-listing", {ran("1\t1\t" + kDeck + "a/present\n1\t2\t" + kDeck + "b/present\n")});
  world.system.answer("chrome-active-url", {ran("https://mail.example.com/\n")});
  EXPECT_EQ(outcome(world.dispatch("PREVIOUS_SLIDE", "chrome")),
            "error: PRESENTATION_TARGET_AMBIGUOUS: No unique supported presentation tab could be selected in Google "
            "Chrome. Close extra presentation tabs or activate the intended tab.");
  EXPECT_EQ(world.system.log(), (Log{"script se-frontmost-name", "script chrome-listing", "script chrome-active-url"}));
}

TEST(Chrome, WithoutPermissionKeysGoLikeFirefoxThenPermissionError) {
  DispatchWorld world;
  chrome_in_front(world);
  world.system.answer("chrome-active-url", {ran("https://www.canva.com/design/x/view?x\n")});
  // The first answer lets the command past the entry check and the second is read by the flow. The
  // key to process 103 is already logged when the permission error is returned.
  world.system.set_trust_answers({true, false});
  // The first 46 characters cover the code up to its colon, so the sentence after it is left
  // unchecked here.
  EXPECT_EQ(outcome(world.dispatch("PREVIOUS_SLIDE", "chrome")).substr(0, 46),
            "error: PRESENTATION_INPUT_PERMISSION_REQUIRED:");
  EXPECT_EQ(world.system.log(), (Log{"script se-frontmost-name", "script chrome-active-url", "key pid 103 123"}));
}

TEST(Chrome, OtherProvidersGetTheirNameInTheAnswer) {
  DispatchWorld world;
  chrome_in_front(world);
  world.system.answer("chrome-active-url", {ran("https://pitch.com/v/deck\n")});
  // The provider is recognised from the URL of the active tab, and its name replaces Google Slides
  // in the success text.
  EXPECT_EQ(outcome(world.dispatch("PREVIOUS_SLIDE", "chrome")),
            "ok: Pitch command delivered directly to the Google Chrome process.");
  world.system.fail_key_posts_from(2);
  EXPECT_EQ(outcome(world.dispatch("PREVIOUS_SLIDE", "chrome")),
            "error: DESKTOP_COMMAND_FAILED: Chrome did not accept the targeted Google Slides command.");
}

// A script that hangs is stopped at its bound and the command is answered as timed out, within the
// service's time, with nothing done after it: no activation, no key, no further script or wait.
TEST(DispatchEntry, AHungScriptEndsTheCommandAsTimedOutAndNothingFollows) {
  const std::string timeout =
      "error: COMMAND_TIMEOUT: A presentation script did not finish within 5 s; Cuevane stopped it and sent nothing "
      "more. Try again.";
  // The log of each case holds just the hung script, so any later step would show up as an extra
  // entry.
  struct Case {
    std::string target, command, hung_script;
    Log log;
  };
  const std::vector<Case> cases{
      // Would go on to activate Safari and type Right Arrow into it.
      {"safari", "NEXT_SLIDE", "se-frontmost-name", {"script se-frontmost-name"}},
      {"keynote", "NEXT_SLIDE", "keynote-next", {"script keynote-next"}},
      {"keynote", "START_PRESENTATION", "keynote-start", {"script keynote-start"}},
      // Would go on to the tab listing and answer with its own failure text.
      {"chrome", "PREVIOUS_SLIDE", "se-frontmost-name", {"script se-frontmost-name"}},
  };
  for (const Case& c : cases) {
    DispatchWorld world;
    // All three apps run in each case, so a step that wrongly followed the timeout would find its
    // app and be logged instead of failing quietly on the running check.
    world.run_safari();
    world.run_keynote();
    world.run_chrome();
    // A timeout must be told apart from an ordinary script failure: when se-frontmost-name merely
    // gives no usable answer, the Chrome flow carries on to the tab listing.
    world.system.answer(c.hung_script, {testing::timed_out()});
    EXPECT_EQ(outcome(world.dispatch(c.command, c.target)), timeout) << c.target << " " << c.command;
    EXPECT_EQ(world.system.log(), c.log) << c.target << " " << c.command;
    // The bound handed to each script is checked too, because the fake reports a timeout at once
    // and would not reveal a limit longer than the 5 s named in the message.
    for (std::chrono::milliseconds bound : world.system.script_bounds()) {
      EXPECT_LE(bound, std::chrono::milliseconds(5000)) << c.target;
    }
  }
}

}  // namespace
}  // namespace cuevane::dispatch
