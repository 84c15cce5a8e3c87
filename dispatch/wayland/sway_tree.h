// Sway's IPC answers read as the backend needs them. Pure: JSON in, windows out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/wayland/compositor_windows.h"

namespace cuevane::dispatch::wayland {

// The application windows of a get_tree answer, oldest first (Sway numbers its nodes as it makes
// them). A Wayland window's app id stands as its class; an XWayland window brings its WM_CLASS.
// The process name is left for the caller (reading it costs a file).
std::vector<CompositorWindow> windows_of_sway_tree(const nlohmann::json& tree);

// The command that focuses one window (and shows its workspace).
std::string sway_focus_command(std::int64_t id);

// Whether a run_command answer says that every command succeeded.
bool sway_commands_succeeded(const nlohmann::json& reply);

}  // namespace cuevane::dispatch::wayland
