/*
 * Turns presentation commands into AppleScript runs and the runs into worded results. A command
 * selects a script, DesktopSystem runs it, and a failure is sorted by searching its error text, so
 * the sentences raised in native_app_scripts.h and the strings searched for here must change
 * together. Keynote needs more than its scripts: a key press to leave a black screen, Escape when
 * a stop did not take, and a look for the end screen after a step. No state is kept here; the
 * caller passes in the black-screen state.
 */
#include "dispatch/native_apps.h"

#include <array>
#include <chrono>

#include "dispatch/app_focus.h"
#include "dispatch/catalogue.h"
#include "dispatch/native_app_scripts.h"
#include "dispatch/result_texts.h"

namespace cuevane::dispatch {
namespace {

// Gives Keynote time to react to the restoring B key before the script that changes slides.
constexpr std::chrono::milliseconds kAfterRestoreKey{120};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string executed(std::string_view app, std::string_view command) {
  return std::string(app) + " slideshow command executed: " + std::string(command_label(command)) + ".";
}

// Failures are tested from the most specific to the least. The error raised at the end of
// kKeynoteNext holds both "Keynote slide show ended" and -128, so the sentence must be tested
// first; otherwise a show that just ended would be answered as not running.
Result<std::string> word_keynote_outcome(DesktopSystem& system, std::string_view command, const ScriptResult& run) {
  if (!run.started) {
    return Err(protocol::kTargetScriptFailed, "Could not run Keynote slideshow command. " + run.start_error);
  }
  if (!script_succeeded(run)) {
    const std::string error = script_error_text(run);
    if (contains(error, "Keynote slide show ended")) return slideshow_ended("Keynote slide show");
    if (contains(error, "-128") || contains(error, "No Keynote slide show is running")) {
      return Err(protocol::kSlideshowNotRunning, "Start the Keynote slide show, then try again.");
    }
    if (error.empty()) return Err(protocol::kTargetScriptFailed, "Could not control the Keynote slide show.");
    return Err(protocol::kTargetScriptFailed, "Could not control the Keynote slide show. " + error);
  }
  // A successful step does not prove the show goes on, as Keynote may still count as playing on
  // its end screen. Only a step forward gets this second look.
  if (command == kNextSlide && keynote_slideshow_is_ended(system)) return slideshow_ended("Keynote slide show");
  return executed("Keynote", command);
}

// When the stop did not take, Escape in front of Keynote ends the show the way a user would.
void stop_keynote_with_escape_if_still_playing(DesktopSystem& system) {
  // Escape is sent only on a definite PLAYING; a failed query sends nothing. The key is posted
  // system-wide, which is why activation and the wait for the front come before it.
  ScriptResult state = system.run_script(kKeynotePlayingState);
  if (!script_succeeded(state) || script_output_text(state) != "PLAYING") return;
  (void)system.activate_application(std::string(kKeynoteBundleId));
  (void)wait_for_frontmost_bundle_id(system, kKeynoteBundleId);
  (void)system.post_key_pair_system_wide(kKeyEscape, kModifierNone);
}

}  // namespace

Result<std::string> run_start_script(DesktopSystem& system, std::string_view label, const Script& script) {
  ScriptResult run = system.run_script(script);
  const std::string what(label);
  if (!run.started) return Err(protocol::kTargetScriptFailed, what + " could not be requested. " + run.start_error);
  if (!script_succeeded(run)) {
    const std::string error = script_error_text(run);
    return Err(protocol::kTargetScriptFailed, error.empty() ? what + " failed." : what + " failed. " + error);
  }
  // Success means the script was accepted, hence "requested": the Keynote label gives "Keynote
  // slideshow start requested."
  return std::string(label) + " requested.";
}

Result<std::string> run_keynote_command(DesktopSystem& system, std::string_view command,
                                        std::optional<bool> black_screen_active) {
  const bool moves = command == kNextSlide || command == kPreviousSlide;
  // Comparing the optional with false holds only when it contains false; an empty one skips the
  // key. B toggles the black screen, so pressing it without that knowledge could blank a visible
  // slide.
  if (moves && black_screen_active == false) {
    if (!post_key_code_to_bundle_id(system, kKeynoteBundleId, kKeyB)) {
      return Err(protocol::kDesktopCommandFailed, "Keynote did not restore the presentation from black screen.");
    }
    system.sleep_for(kAfterRestoreKey);
  }
  if (command == kNextSlide) return word_keynote_outcome(system, command, system.run_script(kKeynoteNext));
  if (command == kPreviousSlide) return word_keynote_outcome(system, command, system.run_script(kKeynotePrevious));
  if (command == kEndPresentation) {
    // The stop result is kept while the Escape fallback runs, and it alone words the answer.
    ScriptResult stop = system.run_script(kKeynoteStop);
    stop_keynote_with_escape_if_still_playing(system);
    return word_keynote_outcome(system, command, stop);
  }
  // kToggleBlackScreen has no branch above, so for Keynote it ends here without a script or key.
  return unsupported_command(command);
}

Result<std::string> run_powerpoint_command(DesktopSystem& system, std::string_view command,
                                           std::optional<bool> black_screen_active) {
  const Script* script = nullptr;
  if (command == kNextSlide) {
    script = &kPowerPointNext;
  } else if (command == kPreviousSlide) {
    script = &kPowerPointPrevious;
  } else if (command == kEndPresentation) {
    script = &kPowerPointEnd;
  } else if (command == kToggleBlackScreen) {
    // The value is the state to reach, not the one to leave: true runs BlackOn, false runs
    // BlackOff, and empty runs the toggle.
    script = !black_screen_active   ? &kPowerPointBlackToggle
             : *black_screen_active ? &kPowerPointBlackOn
                                    : &kPowerPointBlackOff;
  } else {
    return unsupported_command(command);
  }
  ScriptResult run = system.run_script(*script);
  if (!run.started) {
    return Err(protocol::kTargetScriptFailed, "Could not run PowerPoint slideshow command. " + run.start_error);
  }
  if (script_succeeded(run)) return executed("PowerPoint", command);

  const std::string error = script_error_text(run);
  constexpr std::array<std::string_view, 4> kNextEndedMarks{"PowerPoint slide show ended",
                                                            "No PowerPoint slide show is running", "-128", "-10827"};
  // For a step forward, a missing show counts as ended, so -128 gives kSlideshowEnded here, while
  // the same -128 from kPowerPointPrevious falls through to kSlideshowNotRunning below.
  if (command == kNextSlide) {
    for (std::string_view mark : kNextEndedMarks) {
      if (contains(error, mark)) return slideshow_ended("PowerPoint slide show");
    }
  }
  if (contains(error, "PowerPoint slide show ended")) return slideshow_ended("PowerPoint slide show");
  if (contains(error, "-128") || contains(error, "No PowerPoint slide show is running")) {
    return Err(protocol::kSlideshowNotRunning, "Start the PowerPoint slide show, then try again.");
  }
  if (error.empty()) return Err(protocol::kTargetScriptFailed, "Could not control the PowerPoint slide show.");
  return Err(protocol::kTargetScriptFailed, "Could not control the PowerPoint slide show. " + error);
}

bool keynote_slideshow_is_ended(DesktopSystem& system) {
  ScriptResult check = system.run_script(kKeynoteEndedCheck);
  // Also true when no show was ever started, since the script tests only whether Keynote is
  // playing. A failed check falls through to the scan.
  if (script_succeeded(check) && script_output_text(check) == "ENDED") return true;
  return keynote_end_screen_visible(system);
}

bool keynote_end_screen_visible(DesktopSystem& system) {
  ScriptResult scan = system.run_script(kKeynoteEndScreenScan);
  // A scan that fails, or answers UNKNOWN because Keynote has no process or window, counts as no
  // end screen, so the step before it is still reported as executed.
  if (!script_succeeded(scan)) return false;
  const std::string text = decode_utf8_lossy(scan.stdout_bytes);
  constexpr std::array<std::string_view, 6> kMarks{
      "ENDED", "End of slideshow", "End of Slideshow", "end of slideshow", "end of presentation", "Click to exit"};
  for (std::string_view mark : kMarks) {
    if (contains(text, mark)) return true;
  }
  return false;
}

}  // namespace cuevane::dispatch
