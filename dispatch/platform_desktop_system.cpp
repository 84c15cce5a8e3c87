// The backend this session gets, chosen once at start: a Wayland session has its own backend,
// since XWayland's DISPLAY would take XTest keys that only X clients see.
#include "dispatch/desktop_system.h"
#include "dispatch/linux_desktop/session.h"
#include "dispatch/wayland/wayland_desktop_system.h"
#include "dispatch/x11/x11_desktop_system.h"

namespace cuevane::dispatch {

std::unique_ptr<DesktopSystem> make_platform_desktop_system() {
  if (linux_desktop::is_wayland_session()) return wayland::make_wayland_desktop_system();
  return std::make_unique<x11::X11DesktopSystem>();
}

}  // namespace cuevane::dispatch
