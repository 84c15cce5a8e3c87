// Safari: its front document, full screen and the full-screen toolbar setting, with a record of the
// changes the engine itself made so that each is undone exactly once.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "dispatch/desktop_system.h"

namespace cuevane::dispatch {

// Which Safari changes the engine made. Set by the Safari start flow; cleared only by exchange, so
// two presentations ending at the same time cannot both undo the same change.
struct SafariOwnership {
  std::atomic<bool> fullscreen_entered_by_cuevane{false};
  std::atomic<bool> toolbar_hidden_by_cuevane{false};
};

std::optional<std::string> safari_front_document_url(DesktopSystem& system);

// Sets AXFullScreen of Safari's front window; whether the script run succeeded.
bool set_safari_front_window_fullscreen(DesktopSystem& system, bool full_screen);

// Leaves the full screen the engine entered (then waits 500 ms) and re-ticks the toolbar item the
// engine unticked; anything the engine did not change is left alone.
void exit_owned_safari_fullscreen(DesktopSystem& system, SafariOwnership& ownership);

// Takes Safari's front Google Slides deck from present mode back to its edit page, then undoes the
// engine's changes whatever the navigation did, and also when there was no present mode to leave.
// Whether the navigation succeeded.
bool safari_exit_google_slides_presentation(DesktopSystem& system, SafariOwnership& ownership);

}  // namespace cuevane::dispatch
