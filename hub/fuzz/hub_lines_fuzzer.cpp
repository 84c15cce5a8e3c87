// Feeds arbitrary page lines, helper lines and relay messages (plus helper exits, relay drops and the
// passing of time) through the hub's logic. Besides not crashing, every command handed to the page must be
// settled once the timeout has passed, and never acknowledged twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fakes.h"
#include "hub/src/direct_bluetooth_transport.h"
#include "hub/src/hub.h"
#include "hub/src/relay_transport.h"

using namespace cuevane::hub;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testing::ManualLoop loop;
  testing::CountingIds ids;
  NullLog log;
  testing::FakeLauncher launcher;
  testing::FakeRelayLink relay;
  std::size_t requested = 0;
  std::size_t acknowledged = 0;
  HubSettings settings;
  Hub hub(
      HubPorts{loop, ids, log,
               [&](const Json& m) {
                 if (m["type"] == "input_dispatch_requested") ++requested;
                 if (m["type"] == "command_acknowledged") ++acknowledged;
               },
               [](std::string_view) {}, [] {}},
      settings,
      [&](TransportListener& l) {
        return std::make_unique<DirectBluetoothTransport>(l, loop, launcher, log, "/helper", HelperTiming{});
      },
      [&](TransportListener& l) { return std::make_unique<RelayTransport>(l, loop, relay, log, settings.relay_url); });
  hub.start();

  // One action per line; the first byte chooses it.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.empty()) continue;
    const char action = line[0];
    line.remove_prefix(1);
    auto* helper = launcher.children.empty() ? nullptr : launcher.children.back().get();
    switch (action) {
      case 'p':
        hub.page_line(line);
        break;
      case 'h':
        if (helper && !helper->exited) helper->say(line);
        break;
      case 'x':
        if (helper && !helper->exited) helper->exit_with({false, line.empty() ? 0 : line[0] & 0x7f});
        break;
      case 't':
        loop.advance(std::chrono::milliseconds(line.empty() ? 0 : static_cast<unsigned char>(line[0]) * 100));
        break;
      case 'r':  // the relay: accepts a connection being opened, else says the line
        if (relay.state == testing::FakeRelayLink::State::opening) {
          relay.accept();
        } else if (relay.state == testing::FakeRelayLink::State::open) {
          relay.say(line);
        }
        break;
      case 'd':
        if (relay.state != testing::FakeRelayLink::State::down) relay.drop();
        break;
      default:
        break;
    }
  }
  loop.advance(std::chrono::seconds(60));
  if (hub.pending_commands() != 0 || acknowledged > requested) std::abort();
  return 0;
}
