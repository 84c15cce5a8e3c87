// DispatchEngine: turns one presentation command and one target into key events, activations and
// AppleScript runs, and words the outcome. One engine per process; dispatches run concurrently on
// worker threads, and the only state shared between them is the Safari ownership flags (atomic).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "dispatch/desktop_system.h"

namespace cuevane::dispatch {

class DispatchEngine {
 public:
  explicit DispatchEngine(DesktopSystem& system);
  ~DispatchEngine();
  DispatchEngine(const DispatchEngine&) = delete;
  DispatchEngine& operator=(const DispatchEngine&) = delete;

  // The whole dispatch on the calling thread: a success sentence or an error text.
  Result<std::string> dispatch_slide_key_blocking(const std::string& command,
                                                  const std::optional<std::string>& target_id,
                                                  std::optional<bool> black_screen_active);

  // The JSON array of the platform's target records in catalogue order. Never fails.
  nlohmann::json list_presentation_targets();

  // Whether input can be posted, and if not why and what the user can do (host command
  // describe_input_permission).
  nlohmann::json describe_input_permission();

  // The host says whether one of its own windows has the keyboard focus, each time that changes
  // (any thread). A desktop that cannot say which app is in front (Wayland without a window list)
  // leaves this the only way a command for the focused window knows not to type into Cuevane.
  void set_own_window_active(bool active);

  DesktopSystem& system() { return system_; }

 private:
  struct State;
  DesktopSystem& system_;
  std::unique_ptr<State> state_;  // Safari ownership flags and other process-wide engine state
};

}  // namespace cuevane::dispatch
