// Which keyboard channel a Wayland session gets: the first of an ordered list of ways that the
// desktop offers. Each factory answers none when its way is not there (no portal with the
// remote-desktop interface, no virtual-keyboard protocol), quickly and without asking the user.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "dispatch/wayland/keyboard_channel.h"

namespace cuevane::dispatch::wayland {

using KeyboardChannelFactory = std::function<std::unique_ptr<KeyboardChannel>()>;

// The ways this build knows, best first.
std::vector<KeyboardChannelFactory> keyboard_channel_factories();

// The first channel a factory makes, in order; none when the desktop offers no way at all.
std::unique_ptr<KeyboardChannel> choose_keyboard_channel(std::span<const KeyboardChannelFactory> factories);

}  // namespace cuevane::dispatch::wayland
