/*
 * Tells Wayland from X11 by two environment values, keeping the rule apart from getenv so tests
 * can pass values in.
 */
#include "dispatch/linux_desktop/session.h"

#include <cstdlib>
#include <string_view>

namespace cuevane::dispatch::linux_desktop {

bool is_wayland_session(const char* wayland_display, const char* session_type) {
  // An empty display counts as unset, and the type must match in lower case.
  return (wayland_display != nullptr && *wayland_display != '\0') ||
         (session_type != nullptr && std::string_view(session_type) == "wayland");
}

bool is_wayland_session() {
  return is_wayland_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
}

}  // namespace cuevane::dispatch::linux_desktop
