// Keys through the desktop's remote-desktop portal (org.freedesktop.portal.RemoteDesktop on the
// session bus, as GNOME and KDE offer it): one session with the keyboard device, started when the
// user allows it from the window (request()), never on a watch command. The desktop shows its own
// consent dialog; where the portal can persist the consent (interface version 2 and later) the
// restore token is kept in the user's state folder, so the next start asks no more. A session the
// desktop closes, or a portal that leaves the bus, is noticed at once and block() names the cause.
//
// Threads: the channel talks to the portal on a thread of its own with its own GLib main context,
// so neither the UI thread nor dispatch workers ever wait on the user; send_keysym() waits only for
// the portal to take each event (bounded).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "dispatch/wayland/keyboard_channel.h"

namespace cuevane::dispatch::wayland::portal {

struct PortalChannelOptions {
  // Where the restore token is kept; none: $XDG_STATE_HOME/cuevane (restore_token_file.h).
  std::optional<std::filesystem::path> token_file;
  // How long the factory waits to learn whether the portal is there (D-Bus may have to start it).
  std::chrono::milliseconds probe_bound{5000};
};

// The portal's keyboard, or none when the session bus offers no remote-desktop portal with a
// keyboard device (no bus, no portal, a portal without a remote-desktop backend): the backend then
// tries its next channel. Where a restore token is kept, the session is restored at once.
std::unique_ptr<KeyboardChannel> make_portal_keyboard_channel(PortalChannelOptions options = {});

}  // namespace cuevane::dispatch::wayland::portal
