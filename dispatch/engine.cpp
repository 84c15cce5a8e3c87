#include "dispatch/engine.h"

#include "dispatch/app_focus.h"
#include "dispatch/catalogue.h"
#include "dispatch/input_permission.h"
#include "dispatch/result_texts.h"
#include "dispatch/safari.h"
#include "dispatch/slide_flow.h"
#include "dispatch/start_flows.h"

namespace cuevane::dispatch {

struct DispatchEngine::State {
  SafariOwnership safari;
};

namespace {
constexpr std::string_view kPingAnswer = "PING acknowledged; no keyboard event sent.";
}  // namespace

DispatchEngine::DispatchEngine(DesktopSystem& system) : system_(system), state_(std::make_unique<State>()) {}
DispatchEngine::~DispatchEngine() = default;

Result<std::string> DispatchEngine::dispatch_slide_key_blocking(const std::string& command,
                                                                const std::optional<std::string>& target_id,
                                                                std::optional<bool> black_screen_active) {
  if (command == kPing) return std::string(kPingAnswer);
  // Checked before the command itself: macOS would drop our keys silently anyway.
  if (!system_.is_process_trusted()) {
    return Err(input_permission_required_text(system_.platform(), system_.input_block()));
  }
  const std::string_view target = target_id ? std::string_view(*target_id) : kFocusedWindowId;
  if (command == kStartPresentation) return dispatch_start_presentation(system_, state_->safari, target);
  if (std::optional<std::uint16_t> key_code = slide_command_key_code(command)) {
    return dispatch_macos_key_code_with_flags(system_, state_->safari, command, *key_code, target, kModifierNone,
                                              black_screen_active);
  }
  return Err(unsupported_command(command));
}

nlohmann::json DispatchEngine::describe_input_permission() { return dispatch::describe_input_permission(system_); }

nlohmann::json DispatchEngine::list_presentation_targets() {
  const std::span<const PresentationTarget> targets = presentation_targets(system_.platform());
  std::vector<std::string> running;
  for (const PresentationTarget& target : targets) {
    if (target.bundle_id && target_process_id(system_, target)) running.emplace_back(*target.bundle_id);
  }
  return list_presentation_targets_value(targets, running, system_.frontmost_app_bundle_id());
}

}  // namespace cuevane::dispatch
