// macOS virtual key codes and CGEventFlags masks, as the engine speaks them, mapped to X keysyms
// (the X server, xkbcommon and the remote-desktop portal all speak keysyms). Pure logic: keysyms
// are plain numbers here; each backend finds the keycodes in its own keyboard map later.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace cuevane::dispatch::linux_desktop {

using KeySymValue = unsigned long;  // X11 KeySym, without pulling in the X headers

// The keysym for a macOS virtual key code (US positions), or none for a key we do not map.
std::optional<KeySymValue> keysym_for_mac_key_code(std::uint16_t key_code);

// Modifier keysyms to hold down around the key, in press order. Command becomes Control, the
// modifier Linux applications use where macOS ones use Command.
std::vector<KeySymValue> modifier_keysyms(std::uint64_t modifiers);

// Every keysym the two functions above can answer, keys and modifiers alike: a keyboard map made
// for the engine must hold all of them.
std::vector<KeySymValue> keysyms_sent();

}  // namespace cuevane::dispatch::linux_desktop
