// DesktopActions: what the command table needs of the dispatch engine and the Accessibility
// grant. The shipped binary uses EngineDesktopActions (engine_desktop_actions.h); tests use a fake.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace cuevane::host {

class DesktopActions {
 public:
  virtual ~DesktopActions() = default;
  // A worker thread of the blocking pool, beside dispatches. The target records in catalogue
  // order; never fails.
  virtual nlohmann::json list_presentation_targets() = 0;
  // UI thread. Whether the host may post input to other applications.
  virtual bool check_accessibility_permission() = 0;
  // UI thread. The same, after asking the system to prompt the user.
  virtual bool request_accessibility_permission() = 0;
  // A worker thread of the blocking pool, beside dispatches.
  // {"platform","trusted","cause","title","detail","canOpenSettings","canRequest"}: whether
  // input can be posted, and in the platform's words why not and what the user can do.
  virtual nlohmann::json describe_input_permission() = 0;
  // UI thread. Opens the system's Accessibility settings, or says why it cannot.
  virtual Status open_accessibility_settings() = 0;
  // UI thread. Whether a window of Cuevane has the keyboard focus (keys for the focused window
  // would type into Cuevane itself), each time that changes.
  virtual void set_own_window_active(bool active) = 0;
  // A worker thread of the blocking pool; several may run at once.
  virtual Result<std::string> dispatch_slide_key_blocking(const std::string& command,
                                                          const std::optional<std::string>& target_id,
                                                          std::optional<bool> black_screen_active) = 0;
};

}  // namespace cuevane::host
