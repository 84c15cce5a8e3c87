// CompositorWindows: what a Wayland compositor tells about its windows and how it focuses one.
// Wayland gives applications no view of each other's windows; only some compositors offer a
// documented way (Sway's IPC). Where none is offered the backend has no CompositorWindows at all.
//
// Threads: every method may be called from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dispatch/linux_desktop/app_identity.h"

namespace cuevane::dispatch::wayland {

struct CompositorWindow {
  std::int64_t id = 0;   // the compositor's own id for the window
  std::int32_t pid = 0;  // 0 when the compositor does not know it
  linux_desktop::WindowFacts facts;
  bool focused = false;
  // How recently the window had the focus among all windows: 0 for the latest.
  int focus_rank = 0;
};

class CompositorWindows {
 public:
  virtual ~CompositorWindows() = default;
  // Every application window, oldest first; none when the compositor could not be asked.
  virtual std::optional<std::vector<CompositorWindow>> windows() = 0;
  // Asks the compositor to focus the window (bringing its workspace forward); true when it
  // accepted. Whether the focus moved is for the caller to watch.
  virtual bool focus(std::int64_t id) = 0;
};

}  // namespace cuevane::dispatch::wayland
