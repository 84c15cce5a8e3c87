// DesktopActions backed by the real dispatch engine and its DesktopSystem.
#pragma once

#include "dispatch/engine.h"
#include "host/accessibility_settings.h"
#include "host/desktop_actions.h"

namespace cuevane::host {

class EngineDesktopActions final : public DesktopActions {
 public:
  explicit EngineDesktopActions(dispatch::DispatchEngine& engine) : engine_(engine) {}

  nlohmann::json list_presentation_targets() override { return engine_.list_presentation_targets(); }
  bool check_accessibility_permission() override { return engine_.system().is_process_trusted(); }
  bool request_accessibility_permission() override { return engine_.system().request_process_trust(); }
  nlohmann::json describe_input_permission() override { return engine_.describe_input_permission(); }
  Status open_accessibility_settings() override { return host::open_accessibility_settings(); }
  void set_own_window_active(bool active) override { engine_.set_own_window_active(active); }
  Result<std::string> dispatch_slide_key_blocking(const std::string& command,
                                                  const std::optional<std::string>& target_id,
                                                  std::optional<bool> black_screen_active) override {
    return engine_.dispatch_slide_key_blocking(command, target_id, black_screen_active);
  }

 private:
  dispatch::DispatchEngine& engine_;
};

}  // namespace cuevane::host
