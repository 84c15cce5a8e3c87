// Which application a top-level window belongs to, in the terms the engine speaks: a macOS bundle
// id (only for the apps the catalogue knows) and a display name. Pure logic shared by the X11 and
// the Wayland backends: neither asks its display server here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dispatch/desktop_system.h"

namespace cuevane::dispatch::linux_desktop {

// What we can read about one top-level window without asking its application. A Wayland window's
// app id stands where an X window's class does; it has no instance.
struct WindowFacts {
  std::string wm_instance;   // WM_CLASS res_name
  std::string wm_class;      // WM_CLASS res_class, or the Wayland app id
  std::string process_name;  // /proc/<pid>/comm (the kernel truncates it to 15 bytes)
  std::string title;         // _NET_WM_NAME, else WM_NAME
  bool fullscreen = false;   // the window covers the screen (a running slide show)
};

struct AppIdentity {
  std::optional<std::string> bundle_id;  // none for apps outside the mapping table
  std::optional<std::string> name;       // none when the window says nothing about itself
};

// The host's own windows are identified as kHostAppName (desktop_system.h), so the engine can refuse
// to type into itself.
AppIdentity identify_app(const WindowFacts& facts);

// Whether the process name could change what identify_app and window_matches_bundle_id say about
// these facts (read without it): only when WM_CLASS names no program of the table, or for a
// full-screen window (a slide show's class may name only the suite). Reading it costs a file.
bool needs_process_name(const WindowFacts& facts);

// Whether the window belongs to an app that stands in for this bundle id on Linux.
bool window_matches_bundle_id(const WindowFacts& facts, std::string_view bundle_id);

}  // namespace cuevane::dispatch::linux_desktop
