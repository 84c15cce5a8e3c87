// The keyboard map a virtual keyboard announces: a plain US map, which holds every key the engine
// sends (linux_desktop/key_map), so the user's own layout never matters: the compositor hands our
// map to the application together with our keys. Built with xkbcommon; no compositor involved.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "dispatch/wayland/keyboard_channel.h"

namespace cuevane::dispatch::wayland {

class EngineKeymap {
 public:
  // None when xkbcommon cannot compile the map (its data files are missing) or the map lacks a key
  // the engine sends.
  static std::optional<EngineKeymap> make();

  // The map in xkbcommon's text form, as the virtual keyboard's keymap request carries it.
  const std::string& text() const { return text_; }
  // The evdev key code (the map's code less 8) that types `keysym` with no modifier, or none.
  std::optional<std::uint32_t> evdev_code(Keysym keysym) const;
  // The depressed-modifiers mask bit a modifier key sets (Control_L: the Control bit), or 0.
  std::uint32_t modifier_mask(Keysym modifier) const;

 private:
  std::string text_;
  std::map<Keysym, std::uint32_t> codes_;
  std::map<Keysym, std::uint32_t> masks_;
};

}  // namespace cuevane::dispatch::wayland
