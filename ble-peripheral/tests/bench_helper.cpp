// Benchmark of the real helper on the fake BlueZ: idle resident memory, and the latency from a
// WriteValue call leaving the client's bus connection to the helper's "command_received" line.
// Prints the figures; asserts nothing about them. The rate limit allows ten writes a second, so
// the latency sample is small and its p99 is in effect the slowest write: usually the first of a
// burst, when every process on the path has to wake up again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble-peripheral/tests/fake_bluez_session.h"

using namespace cuevane::ble::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main() {
  std::printf("helper build: %s\n", CUEVANE_BUILD_TYPE);
  {
    ChildProcess helper(CUEVANE_BLE_PERIPHERAL_PATH, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"});
    helper.readLine(5s);
    std::this_thread::sleep_for(300ms);
    std::printf("helper idle RSS, no system bus: %.2f MiB\n", static_cast<double>(rssKiB(helper.pid())) / 1024.0);
  }

  FakeBluezSession session;
  if (!session.ok()) return 1;
  auto& helper = session.startHelper();
  if (helper.readLine(10s) != R"({"type":"ble_state_changed","state":"advertising"})") return 1;
  std::this_thread::sleep_for(500ms);
  std::printf("helper idle RSS, advertising on fake BlueZ: %.2f MiB (target < 6 MiB)\n",
              static_cast<double>(rssKiB(helper.pid())) / 1024.0);

  const std::string device = "AA:BB:CC:DD:EE:01";
  session.subscribe(device);
  helper.readLine();
  helper.readLine();
  auto registrations = nlohmann::json::parse(session.registrations());
  std::string owner = registrations["applications"][0]["sender"];

  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) return 1;

  // The rate limit allows ten writes per second: bursts of ten, one burst per second.
  std::vector<double> latenciesMs;
  const int bursts = 5;  // the first one warms up connections and caches and is not counted
  for (int burst = 0; burst < bursts; ++burst) {
    auto burstStart = Clock::now();
    for (int i = 0; i < 10; ++i) {
      std::string frame = "PP1|C|b" + std::to_string(burst * 10 + i) + "|N";
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&options, "{sv}", "device",
                            g_variant_new_object_path("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"));
      GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, frame.data(), frame.size(), 1);
      auto t0 = Clock::now();
      g_dbus_connection_call(bus, owner.c_str(), "/org/cuevane/ble/service0/char0",
                             "org.bluez.GattCharacteristic1", "WriteValue",
                             g_variant_new("(@aya{sv})", value, &options), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
      auto line = helper.readLine(2s);
      auto t1 = Clock::now();
      if (!line || line->find("command_received") == std::string::npos) {
        std::printf("unexpected helper output: %s\n", line ? line->c_str() : "(none)");
        return 1;
      }
      if (burst > 0) latenciesMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::this_thread::sleep_until(burstStart + 1100ms);
  }
  std::printf("write -> command_received latency over %zu writes: p50 %.3f ms, p99 %.3f ms, max %.3f ms "
              "(target p99 < 2 ms)\n",
              latenciesMs.size(), percentile(latenciesMs, 0.5), percentile(latenciesMs, 0.99),
              *std::max_element(latenciesMs.begin(), latenciesMs.end()));
  g_object_unref(bus);
  return 0;
}
