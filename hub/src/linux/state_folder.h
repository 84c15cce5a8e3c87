// The user's state folder for Cuevane: $XDG_STATE_HOME/cuevane, else ~/.local/state/cuevane.
#pragma once

#include <string>

namespace cuevane::hub {

// The folder, created (mode 0700) when missing; empty when neither variable names an absolute path.
std::string cuevane_state_folder();
// Creates `path` and its missing parents, each with mode 0700.
void make_directories(const std::string& path);

}  // namespace cuevane::hub
