// ProcessLauncher for Linux on GLib: pipes for the three streams, non-blocking I/O watched by
// the main context, and a parent-death signal so the child dies with us, even when we are
// killed with SIGKILL and get no chance to stop it.
#pragma once

#include "hub/src/child_process.h"

namespace cuevane::hub {

class GlibProcessLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const std::string& path, ChildCallbacks callbacks) override;
};

}  // namespace cuevane::hub
