// The words for "Cuevane may not post input": one place for the notice the page shows and for the
// engine's PRESENTATION_INPUT_PERMISSION_REQUIRED texts, so both always name the same cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

#include "dispatch/desktop_system.h"

namespace cuevane::dispatch {

struct InputPermissionWords {
  // "no_display", "no_xtest", "wayland", "not_granted", "no_wayland_keyboard", "consent_needed",
  // "consent_refused", "session_closed"
  std::optional<std::string_view> cause;
  std::string_view title;
  std::string_view detail;   // the cause and what the user can do
  bool can_request = false;  // asking the system (request_process_trust) can lift the block
};

// The wording for a block on a platform. On Linux a missing cause (the block went away between
// the two reads) gets a general text that still says what to check.
InputPermissionWords input_permission_words(Platform platform, std::optional<InputBlock> block);

// The error of a dispatch refused before any key: on macOS the Accessibility sentence, on Linux
// the cause's detail.
Error input_permission_required(Platform platform, std::optional<InputBlock> block);

// The error when the grant went missing while a dispatch ran and the key was already posted.
Error input_permission_lost(Platform platform, std::optional<InputBlock> block);

// The host command's answer: {"platform","trusted","cause","title","detail","canOpenSettings",
// "canRequest"}. Title and detail are empty strings while input can be posted; canRequest says
// whether asking (request_accessibility_permission) can help with the cause.
nlohmann::json describe_input_permission(DesktopSystem& system);

}  // namespace cuevane::dispatch
