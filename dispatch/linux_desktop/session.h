// Which kind of desktop session this process runs in. XWayland sets DISPLAY inside a Wayland
// session too, but keys typed there through XTest reach X clients only, so a set Wayland display
// or a session the login manager calls Wayland decides, whatever DISPLAY says.
#pragma once

namespace cuevane::dispatch::linux_desktop {

// From the two variables' values (null when unset).
bool is_wayland_session(const char* wayland_display, const char* session_type);
// From this process's environment (WAYLAND_DISPLAY, XDG_SESSION_TYPE).
bool is_wayland_session();

}  // namespace cuevane::dispatch::linux_desktop
