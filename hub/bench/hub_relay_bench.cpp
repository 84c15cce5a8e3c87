// Prints the round trip of a watch command through relay mode on loopback: the watch's HTTP
// request -> cuevane-relay -> cuevane-hub -> the page (this program, answering at once) -> hub ->
// relay -> the watch's HTTP answer; and the share up to the page's input_dispatch_requested.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hub_process.h"
#include "relay/client/relay_clients.h"
#include "relay/tests/relay_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kCommands = 500;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double micros_between(std::int64_t from_ns, std::int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1000.0;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  cuevane::relay::testing::RelayProcess relay;
  if (auto problem = relay.start(RELAY_BINARY, {}); !problem.empty()) {
    std::fprintf(stderr, "hub_relay_bench: %s\n", problem.c_str());
    return 1;
  }
  const std::string port = std::to_string(relay.port());
  char state[] = "/tmp/cuevane-hub-relay-bench-XXXXXX";  // the hub's log goes here, not to the user's
  if (::mkdtemp(state) == nullptr) return 1;
  cuevane::hub::testing::HubProcess hub(HUB_BINARY, {{"CUEVANE_RELAY_URL", "ws://127.0.0.1:" + port},
                                                     {"CUEVANE_DEFAULT_MODE", "relay"},
                                                     {"CUEVANE_BLE_HELPER", "/nonexistent/helper"},
                                                     {"XDG_STATE_HOME", state}});
  auto session = hub.wait_for("session", 10s);
  if (!session) {
    std::fprintf(stderr, "hub_relay_bench: the hub made no relay session\n");
    return 1;
  }
  cuevane::relay::WatchClient watch(cuevane::relay::parse_relay_address("127.0.0.1:" + port).value(), 10s);
  auto paired = watch.pair(session->value("pairingCode", ""));
  if (!paired || paired->status != 200) {
    std::fprintf(stderr, "hub_relay_bench: pairing failed\n");
    return 1;
  }
  const std::string token = paired->body.value("watchToken", "");
  hub.wait_for("watch_status", 5s, std::string("connected"));

  std::vector<std::atomic<std::int64_t>> sent(kCommands), seen(kCommands), done(kCommands);
  std::atomic<int> failures{0};
  std::thread watch_side([&] {
    for (int i = 0; i < kCommands; ++i) {
      sent[static_cast<std::size_t>(i)] = now_ns();
      auto reply = watch.send(token, {2, "b" + std::to_string(i), "NEXT_SLIDE"});
      done[static_cast<std::size_t>(i)] = now_ns();
      if (!reply || reply->status != 200 || reply->body.value("status", "") != "executed") ++failures;
    }
  });
  for (int i = 0; i < kCommands; ++i) {
    auto request = hub.wait_for("input_dispatch_requested", 10s);
    if (!request) break;
    seen[static_cast<std::size_t>(i)] = now_ns();
    hub.write_line(R"({"type":"input_dispatch_result","requestId":")" + request->value("requestId", "") +
                   R"(","status":"executed"})");
  }
  watch_side.join();

  std::vector<double> round_trip, to_page;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    round_trip.push_back(micros_between(sent[i], done[i]));
    to_page.push_back(micros_between(sent[i], seen[i]));
  }
  std::printf("relay mode on loopback over %d commands (watch HTTP -> relay -> hub -> page -> back)\n", kCommands);
  std::printf("  watch round trip: p50 %.1f us, p99 %.1f us\n", percentile(round_trip, 0.50),
              percentile(round_trip, 0.99));
  std::printf("  watch request -> input_dispatch_requested: p50 %.1f us, p99 %.1f us\n", percentile(to_page, 0.50),
              percentile(to_page, 0.99));
  std::printf("  failed commands: %d\n", failures.load());
  hub.write_line(R"({"type":"shutdown"})");
  hub.wait_exit(5s);
  std::filesystem::remove_all(state);
  return failures.load() == 0 ? 0 : 1;
}
