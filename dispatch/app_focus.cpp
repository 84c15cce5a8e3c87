#include "dispatch/app_focus.h"

#include <charconv>
#include <limits>

#include "dispatch/input_permission.h"
#include "dispatch/result_texts.h"

namespace cuevane::dispatch {

Script system_events_process_unix_id_script(std::string_view process_name) {
  return {"tell application \"System Events\" to get unix id of first application process whose name is \"" +
          applescript_escape(process_name) + "\""};
}

std::optional<std::int32_t> parse_process_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Zero and negative numbers are no process; posting to them would address process groups.
  if (value <= 0) return std::nullopt;
  return value;
}

std::optional<std::int32_t> target_process_id(DesktopSystem& system, const PresentationTarget& target) {
  if (target.bundle_id) {
    if (auto app = system.running_application(std::string(*target.bundle_id))) return app->pid;
  }
  if (target.id != kSafariId) return std::nullopt;
  // The workspace sometimes misses Safari while it runs; System Events still sees it.
  ScriptResult run = system.run_script(system_events_process_unix_id_script("Safari"));
  if (!script_succeeded(run)) return std::nullopt;
  return parse_process_id(script_output_text(run));
}

std::optional<std::string> system_events_frontmost_process_name(DesktopSystem& system) {
  return nonempty_output_text(system.run_script(kSystemEventsFrontmostProcessName));
}

bool wait_for_frontmost_bundle_id(DesktopSystem& system, std::string_view bundle_id) {
  for (int attempt = 0; attempt < kFrontmostWaitAttempts; ++attempt) {
    std::optional<std::string> frontmost = system.frontmost_app_bundle_id();
    if (frontmost && *frontmost == bundle_id) return true;
    system.sleep_for(kFrontmostWaitInterval);
  }
  return false;
}

std::optional<Error> activate_and_wait(DesktopSystem& system, const PresentationTarget& target) {
  const std::string bundle_id(target.bundle_id.value_or(""));
  if (!system.activate_application(bundle_id)) {
    return Error{protocol::kTargetActivationFailed, "Could not activate " + std::string(target.display_name) + "."};
  }
  if (!wait_for_frontmost_bundle_id(system, bundle_id)) return did_not_become_frontmost(target.display_name);
  return std::nullopt;
}

Error key_post_error(DesktopSystem& system, KeyPost outcome, const PresentationTarget& target) {
  switch (outcome) {
    case KeyPost::kNotActivated:
      return did_not_become_frontmost(target.display_name);
    case KeyPost::kNoFocusedWindow:
      return Error{
          {}, "No window has the keyboard focus. Click your presentation window, then press the watch button again."};
    case KeyPost::kPosted:
    case KeyPost::kNoEvents:
      break;
  }
  const Platform platform = system.platform();
  if (!system.is_process_trusted()) return input_permission_lost(platform, system.input_block());
  if (platform == Platform::kMacOS) return Error{{}, "Cuevane could not create macOS keyboard events."};
  return Error{{}, "Cuevane could not create keyboard events."};
}

bool post_key_code_to_target(DesktopSystem& system, const PresentationTarget& target, std::uint16_t key_code) {
  std::optional<std::int32_t> pid = target_process_id(system, target);
  if (!pid) return false;
  return system.post_key_pair_to_pid(*pid, key_code, kModifierNone) == KeyPost::kPosted;
}

bool post_key_code_to_bundle_id(DesktopSystem& system, std::string_view bundle_id, std::uint16_t key_code) {
  std::optional<RunningApplication> app = system.running_application(std::string(bundle_id));
  if (!app) return false;
  return system.post_key_pair_to_pid(app->pid, key_code, kModifierNone) == KeyPost::kPosted;
}

}  // namespace cuevane::dispatch
