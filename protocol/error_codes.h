// The codes that lead the error texts the processes send one another ("CODE: sentence"). The page
// sorts failures by them and the watch shows an ended presentation by one, so each is spelt here
// once; the sentence after it is the sender's.
#pragma once

#include <array>

#include "common/result.h"

namespace cuevane::protocol {

// The dispatch engine's answers to dispatch_slide_key.
inline constexpr ErrorCode kInputPermissionRequired{"PRESENTATION_INPUT_PERMISSION_REQUIRED"};
inline constexpr ErrorCode kTargetNotRunning{"PRESENTATION_TARGET_NOT_RUNNING"};
inline constexpr ErrorCode kTargetAmbiguous{"PRESENTATION_TARGET_AMBIGUOUS"};
inline constexpr ErrorCode kTargetActivationFailed{"PRESENTATION_TARGET_ACTIVATION_FAILED"};
inline constexpr ErrorCode kSlideshowNotRunning{"PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING"};
inline constexpr ErrorCode kSlideshowEnded{"PRESENTATION_TARGET_SLIDESHOW_ENDED"};
inline constexpr ErrorCode kTargetScriptFailed{"PRESENTATION_TARGET_SCRIPT_FAILED"};
inline constexpr ErrorCode kDesktopCommandFailed{"DESKTOP_COMMAND_FAILED"};
// A dispatch whose scripts overstayed their bound, and a watch command nobody answered in time.
inline constexpr ErrorCode kCommandTimeout{"COMMAND_TIMEOUT"};

// The acknowledgement a watch shows as the normal end of its presentation, not as a failure.
inline constexpr ErrorCode kPresentationEnded{"PRESENTATION_ENDED"};

// The hub's relay mode, in the errors it tells the page.
inline constexpr ErrorCode kRelayUrlInvalid{"RELAY_URL_INVALID"};
inline constexpr ErrorCode kRelayUnreachable{"RELAY_UNREACHABLE"};
inline constexpr ErrorCode kRelayFull{"RELAY_FULL"};
inline constexpr ErrorCode kRelayUnavailable{"RELAY_UNAVAILABLE"};

// Every code above: the page's test holds its classification against this list.
inline constexpr std::array<ErrorCode, 14> kAllErrorCodes{kInputPermissionRequired,
                                                          kTargetNotRunning,
                                                          kTargetAmbiguous,
                                                          kTargetActivationFailed,
                                                          kSlideshowNotRunning,
                                                          kSlideshowEnded,
                                                          kTargetScriptFailed,
                                                          kDesktopCommandFailed,
                                                          kCommandTimeout,
                                                          kPresentationEnded,
                                                          kRelayUrlInvalid,
                                                          kRelayUnreachable,
                                                          kRelayFull,
                                                          kRelayUnavailable};

}  // namespace cuevane::protocol
