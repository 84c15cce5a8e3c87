// Results that more than one flow returns, kept in one place. Errors carry their code; the text
// "CODE: sentence" is made where the answer leaves the engine.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "protocol/error_codes.h"

namespace cuevane::dispatch {

inline constexpr std::string_view kMissingBundleId = "Presentation target is missing a bundle id.";
inline constexpr std::string_view kBlackScreenSetBlack = "Google Slides black-screen state set to black.";
inline constexpr std::string_view kBlackScreenSetVisible = "Google Slides black-screen state set to visible.";

// An error result with a code (or none) and a fixed sentence.
inline Err fail(std::string_view text) { return Err(std::string(text)); }
inline Err fail(ErrorCode code, std::string_view text) { return Err(code, std::string(text)); }

inline Err slideshow_ended(std::string_view what) {
  return Err(protocol::kSlideshowEnded, std::string(what) + " ended.");
}
inline Err chrome_ambiguous() {
  return Err(protocol::kTargetAmbiguous,
             "No unique supported presentation tab could be selected in Google Chrome. Close extra presentation "
             "tabs or activate the intended tab.");
}
inline Err unsupported_command(std::string_view command) {
  return Err("Unsupported presentation command: " + std::string(command));
}
inline Err unsupported_target(std::string_view target_id) {
  return Err("Unsupported presentation target: " + std::string(target_id));
}
inline Error not_running(std::string_view display_name) {
  return {protocol::kTargetNotRunning, std::string(display_name) + " is not running."};
}
inline Error did_not_become_frontmost(std::string_view display_name) {
  return {protocol::kTargetActivationFailed, std::string(display_name) + " did not become frontmost."};
}

}  // namespace cuevane::dispatch
