// Presentation programs driven by their own keys alone (LibreOffice Impress, the presentation modes
// of Evince and Okular): every command activates the program's window, preferring its full-screen
// slide show, and types the program's key for it. A slide show is a full-screen window of the
// program. How a move went is read off that window where the desktop shows it: LibreOffice Impress
// closes it on the key after its end screen, Evince's end screen takes the key and draws nothing.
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

// How a show tells that the presenter stepped past its end.
enum class ShowEnd {
  kWindowCloses,         // the show window closes
  kEndScreenTakesNoKey,  // an end screen stays and draws nothing more for a step forward
  kUntold,
};

struct KeyDrivenApp {
  std::string_view target_id;
  std::optional<KeyChord> start;           // none: the program has no key that starts its show
  std::optional<std::uint16_t> black_key;  // toggles a black screen during the show
  // While the screen is black a move key shows no new slide (Impress: it only lifts the black;
  // Okular: it moves behind the black): the black key lifts it first.
  bool black_hides_moves;
  ShowEnd end;
};

// The program behind a target, or none for targets driven otherwise.
const KeyDrivenApp* key_driven_app(std::string_view target_id);

// NEXT_SLIDE, PREVIOUS_SLIDE, END_PRESENTATION or TOGGLE_BLACK_SCREEN, after the running check.
// Whether the screen is black before a move is read off the show; only where the desktop cannot
// show it, `black_screen_active` false (the page believes the screen is black) stands in.
Result<std::string> run_key_driven_command(DesktopSystem& system, const PresentationTarget& target,
                                           const KeyDrivenApp& app, std::string_view command,
                                           std::optional<bool> black_screen_active);

// START_PRESENTATION: brings a running show to the front, or types the program's start key.
Result<std::string> start_key_driven_app(DesktopSystem& system, const PresentationTarget& target,
                                         const KeyDrivenApp& app);

}  // namespace cuevane::dispatch
