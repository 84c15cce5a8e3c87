// The hub's settings, read once at start-up from the environment.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "hub/src/watch_transport.h"

namespace cuevane::hub {

struct HubSettings {
  std::string relay_url = "ws://127.0.0.1:8787";         // CUEVANE_RELAY_URL
  Transport default_mode = Transport::direct_bluetooth;  // CUEVANE_DEFAULT_MODE
  std::string helper_path;                               // CUEVANE_BLE_HELPER, else beside our executable
  std::chrono::milliseconds command_timeout{10000};      // CUEVANE_HUB_COMMAND_TIMEOUT_MS
  std::chrono::milliseconds restart_delay{1000};         // CUEVANE_HUB_RESTART_DELAY_MS (first retry)
  std::chrono::milliseconds restart_delay_max{30000};
  std::chrono::milliseconds repeat_window{10000};  // CUEVANE_HUB_REPEAT_WINDOW_MS
  // Started with --resume: the previous service ended unexpectedly; take up its mode and session.
  bool resume_previous = false;
};

struct LoadedSettings {
  HubSettings settings;
  std::vector<std::string> problems;  // one sentence per rejected value; defaults are used instead
};

using EnvLookup = std::function<const char*(const char*)>;

// `own_directory` is the directory of the hub's executable, where the helper ships.
LoadedSettings load_settings(const EnvLookup& env, const std::string& own_directory);

inline constexpr const char* kHelperExecutableName = "cuevane-ble-peripheral";

}  // namespace cuevane::hub
