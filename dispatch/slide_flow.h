// One slide command (or the browser start shortcut) carried out on one target: running check, tab
// choice, activation, the key or script, and the check that a Google Slides slide really changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "dispatch/desktop_system.h"
#include "dispatch/safari.h"

namespace cuevane::dispatch {

// Blocks for as long as its scripts, waits and checks take (up to a few seconds).
Result<std::string> dispatch_macos_key_code_with_flags(DesktopSystem& system, SafariOwnership& safari,
                                                       std::string_view command, std::uint16_t key_code,
                                                       std::string_view target_id, std::uint64_t modifiers,
                                                       std::optional<bool> black_screen_active);

}  // namespace cuevane::dispatch
