// The real script runner: starts `osascript` from PATH with one "-e" per line.
#pragma once

#include <string>
#include <vector>

#include "dispatch/desktop_system.h"

namespace cuevane::dispatch {

// Runs the program `osascript` found through PATH with "-e", line, "-e", line, ... Standard input is
// empty, both output streams are captured, the environment is inherited. Waits for the child without
// a time limit. Blocking; safe to call from several threads at once.
ScriptResult run_osascript(const std::vector<std::string>& lines);

}  // namespace cuevane::dispatch
