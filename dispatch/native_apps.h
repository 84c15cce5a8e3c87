// Keynote and PowerPoint driven through AppleScript: start, step, stop, black screen, and telling a
// show that has ended from one that never ran.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "dispatch/desktop_system.h"
#include "dispatch/script_text.h"

namespace cuevane::dispatch {

inline constexpr std::string_view kKeynoteStartLabel = "Keynote slideshow start";
inline constexpr std::string_view kPowerPointStartLabel = "PowerPoint slideshow start";

// Runs a start script and words its outcome with the label.
Result<std::string> run_start_script(DesktopSystem& system, std::string_view label, const Script& script);

// NEXT_SLIDE, PREVIOUS_SLIDE or END_PRESENTATION on Keynote; the caller checked that it runs.
Result<std::string> run_keynote_command(DesktopSystem& system, std::string_view command,
                                        std::optional<bool> black_screen_active);

// NEXT_SLIDE, PREVIOUS_SLIDE, END_PRESENTATION or TOGGLE_BLACK_SCREEN on PowerPoint; no key is posted.
Result<std::string> run_powerpoint_command(DesktopSystem& system, std::string_view command,
                                           std::optional<bool> black_screen_active);

bool keynote_slideshow_is_ended(DesktopSystem& system);
bool keynote_end_screen_visible(DesktopSystem& system);

}  // namespace cuevane::dispatch
