// Prints the hub's added latency on the command path and its resident memory.
//   command_received (helper) -> input_dispatch_requested (page)
//   input_dispatch_result (page) -> command_acknowledgement (helper)
// The helper here is the test fake relaying through FIFOs, so each figure also contains one
// extra pipe hop through that fake and the scheduling of three processes: an upper bound on the
// hub's own share. A second measurement runs the same path through the hub's logic in-process
// (fake loop and helper), which is the hub's own processing cost without any pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes.h"
#include "hub/src/direct_bluetooth_transport.h"
#include "hub/src/hub.h"
#include "hub/src/relay_transport.h"
#include "hub_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

bool read_line_containing(int fd, std::string& buffer, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      const bool hit = buffer.compare(0, end, needle, 0, std::string::npos) == 0 ||
                       buffer.substr(0, end).find(needle) != std::string::npos;
      buffer.erase(0, end + 1);
      if (hit) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string status_field(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return "?";
}

// The command path through Hub and DirectBluetoothTransport with fakes around them.
void measure_in_process() {
  using namespace cuevane::hub;
  cuevane::hub::testing::ManualLoop loop;
  RandomRequestIds ids;
  NullLog log;
  cuevane::hub::testing::FakeLauncher launcher;
  cuevane::hub::testing::FakeRelayLink relay_link;
  std::string last_request;
  Hub hub(
      HubPorts{loop, ids, log,
               [&](const Json& m) {
                 std::string line = m.dump();  // the serialisation is part of the cost
                 if (m["type"] == "input_dispatch_requested") last_request = m["requestId"];
               },
               [](std::string_view) {}, [] {}},
      HubSettings{},
      [&](TransportListener& l) {
        return std::make_unique<DirectBluetoothTransport>(l, loop, launcher, log, "/helper", HelperTiming{});
      },
      [&](TransportListener& l) {
        return std::make_unique<RelayTransport>(l, loop, relay_link, log, "ws://127.0.0.1:1");
      });
  hub.start();
  auto& helper = launcher.last();
  constexpr int kRounds = 20000;
  std::vector<double> to_page;
  std::vector<double> to_watch;
  for (int i = 0; i < kRounds; ++i) {
    const std::string event = R"({"type":"command_received","protocolVersion":2,"commandId":"c)" +
                              std::to_string(i % 1000) + R"(","command":"NEXT_SLIDE"})";
    const auto t0 = Clock::now();
    helper.say(event);
    const auto t1 = Clock::now();
    const std::string result =
        R"({"type":"input_dispatch_result","requestId":")" + last_request + R"(","status":"executed"})";
    const auto t2 = Clock::now();
    hub.page_line(result);
    const auto t3 = Clock::now();
    to_page.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    to_watch.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    if (helper.received.size() > 64) helper.received.clear();
  }
  std::printf("hub logic in-process over %d commands (no pipes)\n", kRounds);
  std::printf("  command_received -> input_dispatch_requested: p50 %.1f us, p99 %.1f us\n", percentile(to_page, 0.50),
              percentile(to_page, 0.99));
  std::printf("  input_dispatch_result -> command_acknowledgement: p50 %.1f us, p99 %.1f us\n",
              percentile(to_watch, 0.50), percentile(to_watch, 0.99));
}

}  // namespace

int main() {
  measure_in_process();
  char pattern[] = "/tmp/cuevane-hub-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  ::mkfifo((dir / "control").c_str(), 0600);
  ::mkfifo((dir / "acks").c_str(), 0600);
  const int control = ::open((dir / "control").c_str(), O_RDWR | O_NONBLOCK);
  const int acks = ::open((dir / "acks").c_str(), O_RDWR | O_NONBLOCK);

  int rc = 0;
  {
    cuevane::hub::testing::HubProcess hub(HUB_BINARY, {{"CUEVANE_BLE_HELPER", FAKE_HELPER_BINARY},
                                                       {"FAKE_HELPER_CONTROL", (dir / "control").string()},
                                                       {"FAKE_HELPER_RECORD", (dir / "acks").string()},
                                                       {"XDG_STATE_HOME", (dir / "state").string()}});
    std::string ack_buffer;
    if (!read_line_containing(acks, ack_buffer, "started", 5s)) {
      std::fprintf(stderr, "helper did not start\n");
      return 1;
    }
    constexpr int kWarmup = 100;
    constexpr int kRounds = 2000;
    std::vector<double> to_page;
    std::vector<double> to_watch;
    for (int i = 0; i < kWarmup + kRounds; ++i) {
      const std::string id = "c" + std::to_string(i % 100000);
      const std::string event = R"({"type":"command_received","protocolVersion":2,"commandId":")" + id +
                                R"(","command":"NEXT_SLIDE"})"
                                "\n";
      const auto t0 = Clock::now();
      if (::write(control, event.data(), event.size()) != static_cast<ssize_t>(event.size())) return 1;
      std::optional<nlohmann::ordered_json> request = hub.wait_for("input_dispatch_requested", 5s);
      const auto t1 = Clock::now();
      if (!request) {
        std::fprintf(stderr, "no input_dispatch_requested\n");
        rc = 1;
        break;
      }
      const auto t2 = Clock::now();
      hub.write_line(R"({"type":"input_dispatch_result","requestId":")" + (*request)["requestId"].get<std::string>() +
                     R"(","status":"executed"})");
      if (!read_line_containing(acks, ack_buffer, "\"commandId\":\"" + id + "\"", 5s)) {
        std::fprintf(stderr, "no command_acknowledgement\n");
        rc = 1;
        break;
      }
      const auto t3 = Clock::now();
      if (i >= kWarmup) {
        to_page.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        to_watch.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
      }
    }
    if (rc == 0) {
      std::printf("hub latency over %d commands (upper bound: includes one hop through the fake helper)\n", kRounds);
      std::printf("  command_received -> input_dispatch_requested: p50 %.1f us, p99 %.1f us\n",
                  percentile(to_page, 0.50), percentile(to_page, 0.99));
      std::printf("  input_dispatch_result -> command_acknowledgement: p50 %.1f us, p99 %.1f us\n",
                  percentile(to_watch, 0.50), percentile(to_watch, 0.99));
      std::printf("hub resident memory: VmRSS%s, peak VmHWM%s\n", status_field(hub.pid(), "VmRSS").c_str(),
                  status_field(hub.pid(), "VmHWM").c_str());
    }
    hub.write_line(R"({"type":"shutdown"})");
    hub.wait_exit(3s);
  }
  ::close(control);
  ::close(acks);
  fs::remove_all(dir);
  return rc;
}
