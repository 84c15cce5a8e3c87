// Result texts that more than one flow returns, kept in one place.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace cuevane::dispatch {

inline constexpr std::string_view kKeynoteEnded = "PRESENTATION_TARGET_SLIDESHOW_ENDED: Keynote slide show ended.";
inline constexpr std::string_view kPowerPointEnded =
    "PRESENTATION_TARGET_SLIDESHOW_ENDED: PowerPoint slide show ended.";
inline constexpr std::string_view kGoogleSlidesEnded =
    "PRESENTATION_TARGET_SLIDESHOW_ENDED: Google Slides presentation ended.";
inline constexpr std::string_view kMissingBundleId = "Presentation target is missing a bundle id.";
inline constexpr std::string_view kChromeAmbiguous =
    "PRESENTATION_TARGET_AMBIGUOUS: No unique supported presentation tab could be selected in Google Chrome. "
    "Close extra presentation tabs or activate the intended tab.";
inline constexpr std::string_view kBlackScreenSetBlack = "Google Slides black-screen state set to black.";
inline constexpr std::string_view kBlackScreenSetVisible = "Google Slides black-screen state set to visible.";

// An error result from a fixed text.
inline Err fail(std::string_view text) { return Err(std::string(text)); }

inline std::string unsupported_command(std::string_view command) {
  return "Unsupported presentation command: " + std::string(command);
}
inline std::string unsupported_target(std::string_view target_id) {
  return "Unsupported presentation target: " + std::string(target_id);
}
inline std::string not_running(std::string_view display_name) {
  return "PRESENTATION_TARGET_NOT_RUNNING: " + std::string(display_name) + " is not running.";
}
inline std::string did_not_become_frontmost(std::string_view display_name) {
  return "PRESENTATION_TARGET_ACTIVATION_FAILED: " + std::string(display_name) + " did not become frontmost.";
}

}  // namespace cuevane::dispatch
