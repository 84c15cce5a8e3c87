// Presentation programs driven by their own keys alone (LibreOffice Impress, the presentation modes
// of Evince and Okular): every command activates the program's window, preferring its full-screen
// slide show, and types the program's key for it. A slide show is a full-screen window of the
// program; LibreOffice Impress closes that window on the key after its end screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "dispatch/catalogue.h"
#include "dispatch/desktop_system.h"

namespace cuevane::dispatch {

struct KeyChord {
  std::uint16_t key_code;
  std::uint64_t modifiers;
  std::string_view label;  // as the program's documentation writes it
};

struct KeyDrivenApp {
  std::string_view target_id;
  std::optional<KeyChord> start;           // none: the program has no key that starts its show
  std::optional<std::uint16_t> black_key;  // toggles a black screen during the show
  bool show_closes_at_end;                 // the show window closes once the presenter steps past the end
};

// The program behind a target, or none for targets driven otherwise.
const KeyDrivenApp* key_driven_app(std::string_view target_id);

// NEXT_SLIDE, PREVIOUS_SLIDE, END_PRESENTATION or TOGGLE_BLACK_SCREEN, after the running check.
// `black_screen_active` false on a move means the page believes the screen is black: the black key
// comes first to bring the slide back.
Result<std::string> run_key_driven_command(DesktopSystem& system, const PresentationTarget& target,
                                           const KeyDrivenApp& app, std::string_view command,
                                           std::optional<bool> black_screen_active);

// START_PRESENTATION: brings a running show to the front, or types the program's start key.
Result<std::string> start_key_driven_app(DesktopSystem& system, const PresentationTarget& target,
                                         const KeyDrivenApp& app);

}  // namespace cuevane::dispatch
