// The real script runner: starts `osascript` from PATH with one "-e" per line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "dispatch/desktop_system.h"

namespace cuevane::dispatch {

// Runs the program `osascript` found through PATH with "-e", line, "-e", line, ... Standard input is
// empty, both output streams are captured, the environment is inherited. Waits for the child at most
// `bound`: a run still going then is killed with everything it started and answered as timed out,
// so a hung script can neither hold the calling thread nor act after its command was answered.
// Blocking; safe to call from several threads at once.
ScriptResult run_osascript(const std::vector<std::string>& lines, std::chrono::milliseconds bound = kScriptRunBound);

}  // namespace cuevane::dispatch
