// VirtualKeyboardChannel: keys through the virtual-keyboard protocol of wlroots compositors (Sway
// and its relatives), which need no consent dialog.
//
// One virtual keyboard for the life of the process, made when the channel opens, with a map that
// holds every key the engine sends: a keyboard made anew for each key loses keys, as an application
// can get the first key before it has taken the new keyboard. The channel has a Wayland connection
// of its own; a lock serialises the dispatch workers on it, and every wait on the compositor is
// bounded.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "dispatch/wayland/engine_keymap.h"
#include "dispatch/wayland/keyboard_channel.h"

struct wl_display;
struct wl_registry;
struct zwp_virtual_keyboard_v1;

namespace cuevane::dispatch::wayland {

class VirtualKeyboardChannel final : public KeyboardChannel {
 public:
  // How long the compositor may take to answer one exchange.
  static constexpr std::chrono::milliseconds kAnswerBound{2000};
  // On a seat that had no keyboard before ours, applications learn of the new keyboard and ask for
  // it on their own time; keys sent before then are lost. The first key waits this long after the
  // keyboard was made (the host makes it at start, so only a one-shot run ever waits).
  static constexpr std::chrono::milliseconds kNewSeatKeyboardSettle{1000};

  // Connects to the compositor of WAYLAND_DISPLAY and makes the keyboard on its first seat. None
  // when there is no compositor, it offers no virtual keyboards or no seat, or it refuses.
  static std::unique_ptr<VirtualKeyboardChannel> open();
  ~VirtualKeyboardChannel() override;
  VirtualKeyboardChannel(const VirtualKeyboardChannel&) = delete;
  VirtualKeyboardChannel& operator=(const VirtualKeyboardChannel&) = delete;

  KeyPost send_keysym(Keysym keysym, std::uint64_t modifiers) override;
  // None while the connection lives; kNoWaylandKeyboard once the compositor has gone.
  std::optional<InputBlock> block() override;
  // The protocol asks nobody.
  void request() override {}

  // Public for the listeners of the C API; not part of the interface.
  struct Globals;

 private:
  VirtualKeyboardChannel(wl_display* display, EngineKeymap keymap);
  bool connect_keyboard();
  void press(std::uint32_t code, bool down);
  void wait_for_applications();
  bool connection_lost();

  std::mutex mutex_;
  wl_display* display_;
  wl_registry* registry_ = nullptr;
  std::unique_ptr<Globals> globals_;  // the seat and the manager, filled in by the registry
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  EngineKeymap keymap_;
  std::chrono::steady_clock::time_point made_at_;
  bool seat_had_keyboard_ = false;  // whether applications had a keyboard before ours
  bool lost_ = false;               // the compositor went away; nothing more can be sent
};

}  // namespace cuevane::dispatch::wayland
