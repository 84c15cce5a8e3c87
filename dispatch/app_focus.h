// Process lookups, front-most checks and key posting built on DesktopSystem.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "dispatch/catalogue.h"
#include "dispatch/desktop_system.h"
#include "dispatch/script_text.h"

namespace cuevane::dispatch {

inline constexpr int kFrontmostWaitAttempts = 10;
inline constexpr std::chrono::milliseconds kFrontmostWaitInterval{80};

// The one-line System Events queries.
inline const Script kSystemEventsFrontmostProcessName{
    "tell application \"System Events\" to get name of first application process whose frontmost is true"};
Script system_events_process_unix_id_script(std::string_view process_name);

// A signed 32-bit decimal ("+"/"-" allowed, digits only) that names a real process (above 0), or none.
std::optional<std::int32_t> parse_process_id(std::string_view text);

// The target's process id: the running application for its bundle id, or, for Safari only, the
// process System Events reports. None for the focused window.
std::optional<std::int32_t> target_process_id(DesktopSystem& system, const PresentationTarget& target);

// The process name System Events reports as front-most, or none.
std::optional<std::string> system_events_frontmost_process_name(DesktopSystem& system);

// Polls the front-most bundle id up to 10 times, 80 ms apart; true as soon as it matches.
bool wait_for_frontmost_bundle_id(DesktopSystem& system, std::string_view bundle_id);

// Activates the target's app (it must have a bundle id) and waits until it is front-most; the
// activation-failed error when either step fails.
std::optional<Error> activate_and_wait(DesktopSystem& system, const PresentationTarget& target);

// The error for a key pair that did not go out, in the platform's words. Events that could not be
// made because the right to send keys went away meanwhile (a Wayland desktop closed the session)
// are worded by that cause.
Error key_post_error(DesktopSystem& system, KeyPost outcome, const PresentationTarget& target);

// A key pair without modifiers to the target's process / to the app with that bundle id.
bool post_key_code_to_target(DesktopSystem& system, const PresentationTarget& target, std::uint16_t key_code);
bool post_key_code_to_bundle_id(DesktopSystem& system, std::string_view bundle_id, std::uint16_t key_code);

}  // namespace cuevane::dispatch
