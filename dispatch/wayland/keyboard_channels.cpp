#include "dispatch/wayland/keyboard_channels.h"

#include "dispatch/wayland/portal/portal_keyboard_channel.h"
#include "dispatch/wayland/virtual_keyboard_channel.h"

namespace cuevane::dispatch::wayland {

std::vector<KeyboardChannelFactory> keyboard_channel_factories() {
  return {
      // The remote-desktop portal comes first (GNOME, KDE): where it is offered it is the desktop's
      // own way, with the user's consent.
      [] { return portal::make_portal_keyboard_channel(); },
      // The virtual-keyboard protocol (wlroots desktops), where no portal offers remote input.
      [] { return std::unique_ptr<KeyboardChannel>(VirtualKeyboardChannel::open()); },
  };
}

std::unique_ptr<KeyboardChannel> choose_keyboard_channel(std::span<const KeyboardChannelFactory> factories) {
  for (const KeyboardChannelFactory& factory : factories) {
    if (std::unique_ptr<KeyboardChannel> channel = factory()) return channel;
  }
  return nullptr;
}

}  // namespace cuevane::dispatch::wayland
