#include "hub/src/settings.h"

#include <charconv>
#include <string_view>

namespace cuevane::hub {
namespace {

std::optional<long long> parse_millis(std::string_view text, long long min, long long max) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

void read_millis(const EnvLookup& env, const char* name, long long min, long long max,
                 std::chrono::milliseconds& target, std::vector<std::string>& problems) {
  const char* raw = env(name);
  if (raw == nullptr || *raw == '\0') return;
  if (auto value = parse_millis(raw, min, max)) {
    target = std::chrono::milliseconds(*value);
  } else {
    problems.push_back(std::string(name) + " must be a whole number of milliseconds from " + std::to_string(min) +
                       " to " + std::to_string(max) + "; using " + std::to_string(target.count()) + ".");
  }
}

}  // namespace

LoadedSettings load_settings(const EnvLookup& env, const std::string& own_directory) {
  LoadedSettings loaded;
  HubSettings& s = loaded.settings;
  if (const char* url = env("CUEVANE_RELAY_URL"); url != nullptr && *url != '\0') s.relay_url = url;
  if (const char* mode = env("CUEVANE_DEFAULT_MODE"); mode != nullptr && *mode != '\0') {
    if (auto parsed = transport_from_name(mode)) {
      s.default_mode = *parsed;
    } else {
      loaded.problems.push_back("CUEVANE_DEFAULT_MODE must be direct_bluetooth or relay; using direct_bluetooth.");
    }
  }
  if (const char* helper = env("CUEVANE_BLE_HELPER"); helper != nullptr && *helper != '\0') {
    s.helper_path = helper;
  } else {
    s.helper_path = own_directory + "/" + kHelperExecutableName;
  }
  read_millis(env, "CUEVANE_HUB_COMMAND_TIMEOUT_MS", 1, 600000, s.command_timeout, loaded.problems);
  read_millis(env, "CUEVANE_HUB_RESTART_DELAY_MS", 1, 60000, s.restart_delay, loaded.problems);
  if (s.restart_delay > s.restart_delay_max) s.restart_delay_max = s.restart_delay;
  read_millis(env, "CUEVANE_HUB_REPEAT_WINDOW_MS", 1, 3600000, s.repeat_window, loaded.problems);
  return loaded;
}

}  // namespace cuevane::hub
