/*
 * Checks how slide commands for Keynote and PowerPoint turn script results into answers, and which
 * scripts, keys, waits and activations they use in which order. The tables go through run_cases,
 * which builds a new world for each case, prepares the script results, dispatches one command and
 * compares both the answer and the complete log. Scripts appear in the tables under short names
 * with prepared results, so their text is not exercised there; the last test pins their line
 * counts and one full script instead.
 */
#include "dispatch/native_apps.h"

#include <gtest/gtest.h>

#include "dispatch/tests/dispatch_world.h"

namespace cuevane::dispatch {
namespace {

using testing::DispatchWorld;
using testing::failed;
using testing::not_started;
using testing::outcome;
using testing::ran;
using Answers = std::vector<std::pair<std::string, std::vector<ScriptResult>>>;
using Log = std::vector<std::string>;

// One command with its prepared script results. An empty state means the caller gave no black
// screen state; false asks for the picture back. The log is compared whole, so an extra or missing
// step fails the case just as a wrong answer does.
struct AppCase {
  std::string name;
  std::string command;
  std::optional<bool> state;
  Answers answers;
  std::string expected;
  Log log;
};

// Both apps run in each case, so a not-running error cannot hide the result under test. The checks
// are EXPECT, so one failing case does not stop the rest, and its name is printed.
void run_cases(const std::string& target, const std::vector<AppCase>& cases) {
  for (const AppCase& c : cases) {
    DispatchWorld world;
    world.run_keynote();
    world.run_powerpoint();
    // Another app is in front, so a key that depends on the frontmost app has to be preceded by an
    // activation in the log.
    world.system.set_frontmost("com.apple.finder");
    // A script left out of the answers behaves as one that cannot start: the "osascript missing"
    // case prepares nothing and expects "No such file or directory".
    for (const auto& [script, results] : c.answers) world.system.answer(script, results);
    EXPECT_EQ(outcome(world.dispatch(c.command, target, c.state)), c.expected) << c.name;
    EXPECT_EQ(world.system.log(), c.log) << c.name;
  }
}

const std::string kKeynoteEndedError = "error: PRESENTATION_TARGET_SLIDESHOW_ENDED: Keynote slide show ended.";

// NEXT_SLIDE can learn of the end in three places, tried in order: the script's own error, then
// keynote-ended-check, then keynote-end-scan. An ENDED answer stops the chain, so the scan is
// skipped after it. If neither check can run, the step still counts as done, since keynote-next
// itself succeeded.
TEST(KeynoteCommands, ScriptsAndWording) {
  // Errors are told apart by their words, not their number: -128 comes with both "slide show
  // ended" and "No Keynote slide show is running". State false sends B and waits 120 before the
  // script, while true or no state sends no key. END_PRESENTATION asks for the playing state after
  // the stop; STOPPED ends it there, PLAYING adds an activation and a system-wide Escape, which
  // needs Keynote in front.
  run_cases(
      "keynote",
      {
          {"next on the last slide: the second playing check raises",
           "NEXT_SLIDE",
           std::nullopt,
           {{"keynote-next", {failed("execution error: Keynote slide show ended. (-128)")}}},
           kKeynoteEndedError,
           {"script keynote-next"}},
          {"next onto the end screen while Keynote still plays: found by the scan",
           "NEXT_SLIDE",
           std::nullopt,
           {{"keynote-next", {ran("")}},
            {"keynote-ended-check", {ran("RUNNING\n")}},
            {"keynote-end-scan", {ran("ENDED")}}},
           kKeynoteEndedError,
           {"script keynote-next", "script keynote-ended-check", "script keynote-end-scan"}},
          {"next that moved on",
           "NEXT_SLIDE",
           std::nullopt,
           {{"keynote-next", {ran("")}},
            {"keynote-ended-check", {ran("RUNNING")}},
            {"keynote-end-scan", {ran("RUNNING")}}},
           "ok: Keynote slideshow command executed: NEXT SLIDE.",
           {"script keynote-next", "script keynote-ended-check", "script keynote-end-scan"}},
          {"next whose ended check fails to start falls back to the scan, which fails too",
           "NEXT_SLIDE",
           std::nullopt,
           {{"keynote-next", {ran("")}}},
           "ok: Keynote slideshow command executed: NEXT SLIDE.",
           {"script keynote-next", "script keynote-ended-check", "script keynote-end-scan"}},
          {"next after black screen: B to Keynote first, then the script; ended check says so",
           "NEXT_SLIDE",
           false,
           {{"keynote-next", {ran("")}}, {"keynote-ended-check", {ran("ENDED")}}},
           kKeynoteEndedError,
           {"key pid 101 11", "sleep 120", "script keynote-next", "script keynote-ended-check"}},
          {"previous with no show",
           "PREVIOUS_SLIDE",
           std::nullopt,
           {{"keynote-previous", {failed("execution error: No Keynote slide show is running. (-128)")}}},
           "error: PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the Keynote slide show, then try again.",
           {"script keynote-previous"}},
          {"previous failing without words",
           "PREVIOUS_SLIDE",
           true,
           {{"keynote-previous", {failed("")}}},
           "error: PRESENTATION_TARGET_SCRIPT_FAILED: Could not control the Keynote slide show.",
           {"script keynote-previous"}},
          {"previous failing with words",
           "PREVIOUS_SLIDE",
           std::nullopt,
           {{"keynote-previous", {failed("Keynote got an error: busy (-1712)\n")}}},
           "error: PRESENTATION_TARGET_SCRIPT_FAILED: Could not control the Keynote slide show. Keynote got an error: "
           "busy "
           "(-1712)",
           {"script keynote-previous"}},
          {"osascript missing",
           "PREVIOUS_SLIDE",
           std::nullopt,
           {},
           "error: PRESENTATION_TARGET_SCRIPT_FAILED: Could not run Keynote slideshow command. No such file or "
           "directory",
           {"script keynote-previous"}},
          {"end with no show",
           "END_PRESENTATION",
           std::nullopt,
           {{"keynote-stop", {ran("")}}, {"keynote-playing", {ran("STOPPED\n")}}},
           "ok: Keynote slideshow command executed: END PRESENTATION.",
           {"script keynote-stop", "script keynote-playing"}},
          {"end that did not take: Escape in front of Keynote; the stop's outcome is worded",
           "END_PRESENTATION",
           std::nullopt,
           {{"keynote-stop", {ran("")}}, {"keynote-playing", {ran("PLAYING")}}},
           "ok: Keynote slideshow command executed: END PRESENTATION.",
           {"script keynote-stop", "script keynote-playing", "activate com.apple.iWork.Keynote", "key system-wide 53"}},
      });
}

TEST(KeynoteCommands, RestoreKeyRefused) {
  DispatchWorld world;
  world.run_keynote();
  // The first key post already fails, and that is the B that lifts the black screen. The command
  // gives up there: neither the wait of 120 nor keynote-previous may appear in the log.
  world.system.fail_key_posts_from(1);
  EXPECT_EQ(outcome(world.dispatch("PREVIOUS_SLIDE", "keynote", false)),
            "error: DESKTOP_COMMAND_FAILED: Keynote did not restore the presentation from black screen.");
  EXPECT_EQ(world.system.log(), (Log{"key-failed pid 101 11"}));
}

const std::string kPowerPointEndedError = "error: PRESENTATION_TARGET_SLIDESHOW_ENDED: PowerPoint slide show ended.";
const std::string kPowerPointNotRunning =
    "error: PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the PowerPoint slide show, then try again.";

TEST(PowerPointCommands, ScriptsAndWording) {
  const std::string no_window = "execution error: No PowerPoint slide show is running. (-128)";
  const std::string not_found =
      "execution error: Microsoft PowerPoint got an error: Can't get slide show window 1. (-10827)";
  // The same script error reads differently by command. No show window means ended for NEXT_SLIDE
  // but not running for PREVIOUS_SLIDE, and -10827 means ended for the first but a plain script
  // failure for the second. Unlike Keynote, state false sends no B before PREVIOUS_SLIDE. For
  // TOGGLE_BLACK_SCREEN the state picks the script: true runs ppt-black-on, false ppt-black-off,
  // none ppt-black-toggle.
  run_cases(
      "powerpoint",
      {
          {"next with no show window is ended, not 'not running'",
           "NEXT_SLIDE",
           std::nullopt,
           {{"ppt-next", {failed(no_window)}}},
           kPowerPointEndedError,
           {"script ppt-next"}},
          {"-10827 means ended for next",
           "NEXT_SLIDE",
           std::nullopt,
           {{"ppt-next", {failed(not_found)}}},
           kPowerPointEndedError,
           {"script ppt-next"}},
          {"-10827 is a plain failure for previous",
           "PREVIOUS_SLIDE",
           std::nullopt,
           {{"ppt-previous", {failed(not_found)}}},
           "error: PRESENTATION_TARGET_SCRIPT_FAILED: Could not control the PowerPoint slide show. " + not_found,
           {"script ppt-previous"}},
          {"previous with no show window",
           "PREVIOUS_SLIDE",
           false,
           {{"ppt-previous", {failed(no_window)}}},
           kPowerPointNotRunning,
           {"script ppt-previous"}},
          {"end with no show window succeeds",
           "END_PRESENTATION",
           std::nullopt,
           {{"ppt-end", {ran("")}}},
           "ok: PowerPoint slideshow command executed: END PRESENTATION.",
           {"script ppt-end"}},
          {"black on sets",
           "TOGGLE_BLACK_SCREEN",
           true,
           {{"ppt-black-on", {ran("")}}},
           "ok: PowerPoint slideshow command executed: TOGGLE BLACK SCREEN.",
           {"script ppt-black-on"}},
          {"black off sets",
           "TOGGLE_BLACK_SCREEN",
           false,
           {{"ppt-black-off", {failed("PowerPoint slide show ended.")}}},
           kPowerPointEndedError,
           {"script ppt-black-off"}},
          {"no state toggles",
           "TOGGLE_BLACK_SCREEN",
           std::nullopt,
           {{"ppt-black-toggle", {failed("")}}},
           "error: PRESENTATION_TARGET_SCRIPT_FAILED: Could not control the PowerPoint slide show.",
           {"script ppt-black-toggle"}},
          {"script cannot start",
           "NEXT_SLIDE",
           std::nullopt,
           {{"ppt-next", {not_started("Permission denied")}}},
           "error: PRESENTATION_TARGET_SCRIPT_FAILED: Could not run PowerPoint slideshow command. Permission denied",
           {"script ppt-next"}},
      });
}

TEST(NativeAppScripts, LineCountsAsShipped) {
  const std::vector<std::pair<const Script*, size_t>> scripts{
      {&kKeynoteStart, 3},        {&kKeynotePrevious, 4},       {&kKeynoteNext, 6},           {&kKeynoteStop, 3},
      {&kKeynotePlayingState, 4}, {&kKeynoteEndedCheck, 4},     {&kKeynoteEndScreenScan, 26}, {&kPowerPointStart, 3},
      {&kPowerPointNext, 10},     {&kPowerPointPrevious, 4},    {&kPowerPointEnd, 4},         {&kPowerPointBlackOn, 5},
      {&kPowerPointBlackOff, 5},  {&kPowerPointBlackToggle, 9},
  };
  // A failure is labelled with the script's second line, because a first line such as
  // kKeynoteNext's only names the app.
  for (const auto& [script, lines] : scripts) EXPECT_EQ(script->size(), lines) << (*script)[1];
  // The full text is pinned because the order carries the meaning: playing is checked before the
  // step and again 0.25 seconds after it. The first error means there was no show, the second that
  // this step ended it. Both use -128, so their words must stay distinct for the engine to tell
  // them apart.
  EXPECT_EQ(testing::join_lines(kKeynoteNext),
            "tell application \"Keynote\"\n"
            "if playing is false then error \"No Keynote slide show is running.\" number -128\n"
            "show next\n"
            "delay 0.25\n"
            "if playing is false then error \"Keynote slide show ended.\" number -128\n"
            "end tell");
}

}  // namespace
}  // namespace cuevane::dispatch
