// Benchmark of the real helper on the fake BlueZ: idle resident memory, and the latency from the
// fake BlueZ sending WriteValue to the helper's "command_received" line arriving on its stdout.
// Prints the figures; asserts nothing about them. The rate limit allows ten writes a second, so
// the latency sample is small and its p99 is in effect the slowest write: usually the first after
// a pause, when every process on the path has to wake up again (printed apart as well).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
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
    ChildProcess helper(CUEVANE_BLE_PERIPHERAL_PATH, {}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    helper.read_line(5s);
    std::this_thread::sleep_for(300ms);
    std::printf("helper idle RSS, no system bus: %.2f MiB\n", static_cast<double>(rssKiB(helper.pid())) / 1024.0);
  }

  FakeBluezSession session;
  if (!session.ok()) return 1;
  auto& helper = session.startHelper();
  if (helper.read_line(10s) != R"({"type":"ble_state_changed","state":"advertising"})") return 1;
  std::this_thread::sleep_for(500ms);
  std::printf("helper idle RSS, advertising on fake BlueZ: %.2f MiB (target < 6 MiB)\n",
              static_cast<double>(rssKiB(helper.pid())) / 1024.0);

  const std::string device = "AA:BB:CC:DD:EE:01";
  session.subscribe(device);
  helper.read_line();
  helper.read_line();
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) return 1;

  // Lines are stamped the moment they arrive, on their own thread, while the main thread asks
  // the fake BlueZ to write and learns when its WriteValue left (CLOCK_MONOTONIC, like
  // steady_clock here).
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::pair<std::string, double>> lines;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto line = helper.read_line(100ms);
      if (!line) continue;
      double at = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
      std::lock_guard lock(mutex);
      lines.emplace_back(*line, at);
      arrived.notify_all();
    }
  });

  // The rate limit allows ten writes in any second: bursts of ten back-to-back writes, each burst
  // starting once every line of the previous one is more than a second old (a line arrives after
  // the helper's own acceptance time, so this never trips the limit).
  std::vector<double> latenciesMs, afterPauseMs;
  double lastLine = 0;
  const int writes = 40, warmUp = 10;  // the first burst warms up connections and caches
  bool failed = false;
  for (int n = 0; n < writes && !failed; ++n) {
    if (n % 10 == 0 && n > 0) {
      auto due = std::chrono::duration<double>(lastLine + 1.05);
      std::this_thread::sleep_until(Clock::time_point(std::chrono::duration_cast<Clock::duration>(due)));
    }
    std::string frame = "PP1|C|b" + std::to_string(n) + "|N";
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, frame.data(), frame.size(), 1);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.bluez", "/", "org.cuevane.FakeBluez1", "WriteTimed",
                                    g_variant_new("(ss@ay)", device.c_str(), "", value), G_VARIANT_TYPE("(yd)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint8 code = 0xFF;
    double sentAt = 0;
    if (reply) {
      g_variant_get(reply, "(yd)", &code, &sentAt);
      g_variant_unref(reply);
    }
    std::unique_lock lock(mutex);
    if (code != 0 || !arrived.wait_for(lock, 2s, [&] { return !lines.empty(); }) ||
        lines.front().first.find("command_received") == std::string::npos) {
      std::printf("write %s failed (ATT %u)\n", frame.c_str(), code);
      failed = true;
      break;
    }
    double ms = (lines.front().second - sentAt) * 1000.0;
    if (n >= warmUp) latenciesMs.push_back(ms);
    if (n >= warmUp && n % 10 == 0) afterPauseMs.push_back(ms);
    lastLine = lines.front().second;
    lines.pop_front();
  }
  stop = true;
  reader.join();
  g_object_unref(bus);
  if (failed) return 1;
  std::printf(
      "write -> command_received latency over %zu writes: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, "
      "max %.3f ms (target p99 < 2 ms)\n",
      latenciesMs.size(), percentile(latenciesMs, 0.5), percentile(latenciesMs, 0.9), percentile(latenciesMs, 0.99),
      *std::max_element(latenciesMs.begin(), latenciesMs.end()));
  std::printf("  of which the first write after a one-second pause: median %.3f ms over %zu\n",
              percentile(afterPauseMs, 0.5), afterPauseMs.size());
  // Load on a shared machine shows up as wake-up delays; print it beside the figures.
  if (std::FILE* load = std::fopen("/proc/loadavg", "r")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, load)) std::printf("load average: %s", text);
    std::fclose(load);
  }
  return 0;
}
