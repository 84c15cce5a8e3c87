#include "hub/src/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace cuevane::hub {
namespace {

LoadedSettings load(std::map<std::string, std::string> env) {
  return load_settings(
      [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      "/opt/cuevane");
}

TEST(Settings, DefaultsAndTheHelperBesideOurExecutable) {
  auto loaded = load({});
  EXPECT_TRUE(loaded.problems.empty());
  EXPECT_EQ(loaded.settings.relay_url, "ws://127.0.0.1:8787");
  EXPECT_EQ(loaded.settings.default_mode, Transport::direct_bluetooth);
  EXPECT_EQ(loaded.settings.helper_path, "/opt/cuevane/cuevane-ble-peripheral");
  EXPECT_EQ(loaded.settings.command_timeout.count(), 10000);
  EXPECT_EQ(loaded.settings.repeat_window.count(), 10000);
}

TEST(Settings, OverridesAndRejectedValues) {
  auto loaded = load({{"CUEVANE_RELAY_URL", "wss://relay.example/ws"},
                      {"CUEVANE_DEFAULT_MODE", "relay"},
                      {"CUEVANE_BLE_HELPER", "/tmp/helper"},
                      {"CUEVANE_HUB_COMMAND_TIMEOUT_MS", "250"},
                      {"CUEVANE_HUB_REPEAT_WINDOW_MS", "600000"}});
  EXPECT_TRUE(loaded.problems.empty());
  EXPECT_EQ(loaded.settings.relay_url, "wss://relay.example/ws");
  EXPECT_EQ(loaded.settings.default_mode, Transport::relay);
  EXPECT_EQ(loaded.settings.helper_path, "/tmp/helper");
  EXPECT_EQ(loaded.settings.command_timeout.count(), 250);
  EXPECT_EQ(loaded.settings.repeat_window.count(), 600000);

  auto bad = load({{"CUEVANE_DEFAULT_MODE", "Relay"},
                   {"CUEVANE_HUB_COMMAND_TIMEOUT_MS", "10s"},
                   {"CUEVANE_HUB_RESTART_DELAY_MS", "0"}});
  EXPECT_EQ(bad.settings.default_mode, Transport::direct_bluetooth);
  EXPECT_EQ(bad.settings.command_timeout.count(), 10000);
  ASSERT_EQ(bad.problems.size(), 3u);
  EXPECT_EQ(bad.problems[0], "CUEVANE_DEFAULT_MODE must be direct_bluetooth or relay; using direct_bluetooth.");
  EXPECT_EQ(bad.problems[1],
            "CUEVANE_HUB_COMMAND_TIMEOUT_MS must be a whole number of milliseconds from 1 to 600000; using 10000.");
}

}  // namespace
}  // namespace cuevane::hub
