// KeyboardChannel: one way of typing keys into a Wayland session. A Wayland compositor gives no
// client a way to type into another, so each desktop family offers its own: the remote-desktop
// portal (GNOME, KDE: the user consents once) or the virtual-keyboard protocol (wlroots: no dialog).
//
// Threads: every method may be called from several dispatch workers at once; implementations lock.
#pragma once

#include <cstdint>
#include <optional>

#include "dispatch/desktop_system.h"

namespace cuevane::dispatch::wayland {

// An X keysym (the portal and xkbcommon both speak them), without the X headers.
using Keysym = std::uint32_t;

class KeyboardChannel {
 public:
  virtual ~KeyboardChannel() = default;

  // Presses and releases `keysym` with the modifiers of `modifiers` (CGEventFlags masks, as the
  // engine speaks them; Command means Control) held around it. kPosted once the compositor or the
  // portal took the events; never kPosted while block() names a cause.
  virtual KeyPost send_keysym(Keysym keysym, std::uint64_t modifiers) = 0;

  // Why keys cannot be sent now, or none when they can. Cheap: answers from what the channel
  // already knows, never a round trip that waits on the user.
  virtual std::optional<InputBlock> block() = 0;

  // Asks for the right to send keys where the desktop asks the user (the portal's own dialog).
  // Returns without waiting for the user's answer; block() tells the outcome once it is known.
  // Channels that need no consent do nothing.
  virtual void request() = 0;
};

}  // namespace cuevane::dispatch::wayland
