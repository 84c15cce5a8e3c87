#include "hub/src/helper_events.h"

#include <algorithm>
#include <array>

#include "common/json_line.h"
#include "hub/src/page_messages.h"
#include "protocol/commands.h"
#include "protocol/messages.h"

namespace cuevane::hub {
namespace {

using Plain = nlohmann::json;
namespace helper_event = protocol::helper_event;
namespace helper_command = protocol::helper_command;
namespace helper_ble_state = protocol::helper_ble_state;
namespace ble_status = protocol::ble_status;
namespace watch_status = protocol::watch_status;

// "ble_state_changed" states. A row with `when_message` applies only to that exact message;
// rows are tried in order. `keep_message` passes the helper's message on as the page detail.
struct BleStateRow {
  std::string_view state;
  std::optional<std::string_view> when_message;
  std::string_view ble_status;
  bool keep_message;
};
constexpr std::array<BleStateRow, 8> kBleStates{{
    {helper_ble_state::kAdvertising, std::nullopt, ble_status::kAdvertising, false},
    {helper_ble_state::kConnected, std::nullopt, ble_status::kConnected, false},
    // The helper is going away on request.
    {helper_ble_state::kDisconnected, helper_ble_state::kShutdownMessage, ble_status::kStopped, false},
    {helper_ble_state::kDisconnected, std::nullopt, ble_status::kDisconnected, true},
    {helper_ble_state::kPoweredOff, std::nullopt, ble_status::kPoweredOff, true},
    {helper_ble_state::kUnauthorized, std::nullopt, ble_status::kUnauthorized, true},
    {helper_ble_state::kUnavailable, std::nullopt, ble_status::kUnavailable, true},
    {helper_ble_state::kError, std::nullopt, ble_status::kFailed, true},
}};

// The table reads exactly the states the helper writes: a row for a word it never sends would
// never match, and a state without a row for any message would reach the page as unknown.
constexpr bool reads_every_helper_state_and_no_other() {
  const auto& states = helper_ble_state::kAll;
  for (const auto& row : kBleStates)
    if (std::find(states.begin(), states.end(), row.state) == states.end()) return false;
  for (std::string_view state : states) {
    if (std::none_of(kBleStates.begin(), kBleStates.end(),
                     [&](const BleStateRow& row) { return row.state == state && !row.when_message; }))
      return false;
  }
  return true;
}
static_assert(reads_every_helper_state_and_no_other());

// Other helper events that change what the page shows about the watch.
struct WatchEventRow {
  std::string_view event;
  std::string_view watch_status;
};
constexpr std::array<WatchEventRow, 3> kWatchEvents{{
    {helper_event::kWatchConnected, watch_status::kConnected},
    {helper_event::kWatchDisconnected, watch_status::kDisconnected},
    {helper_event::kAckNotified, watch_status::kCommandAcknowledged},  // the watch now holds the acknowledgement
}};

// Events that only matter for diagnosis.
constexpr std::array<std::string_view, 5> kLogOnlyEvents{
    helper_event::kMalformedCommand, helper_event::kAckReceivedFromController, helper_event::kAckNotifyBackpressure,
    helper_event::kAckWaitingForSubscriber, helper_event::kAckPendingOnDisconnect};

std::optional<std::string> string_member(const Plain& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

HelperEffect ble_state_changed(const Plain& event, std::string_view line) {
  HelperEffect effect;
  auto state = string_member(event, "state");
  auto message = string_member(event, "message");
  if (!state) {
    effect.log = "helper: ble_state_changed without a state: " + std::string(line);
    return effect;
  }
  for (const auto& row : kBleStates) {
    if (row.state != *state) continue;
    if (row.when_message && (!message || *message != *row.when_message)) continue;
    effect.page_messages.push_back(ble_status_message(row.ble_status, row.keep_message ? message : std::nullopt));
    effect.log = "helper: Bluetooth " + *state + (message ? " - " + *message : "");
    return effect;
  }
  effect.log = "helper: unknown Bluetooth state: " + std::string(line);
  return effect;
}

HelperEffect command_received(const Plain& event, std::string_view line) {
  HelperEffect effect;
  auto command_id = string_member(event, "commandId");
  auto command = string_member(event, "command");
  auto version = event.find("protocolVersion");
  bool version_ok = version != event.end() && version->is_number_integer() &&
                    (version->get<long long>() == 1 || version->get<long long>() == 2);
  bool command_ok = command && protocol::is_watch_command(*command);
  if (!command_id || command_id->empty()) {
    effect.log = "helper: command without a usable commandId: " + std::string(line);
    return effect;
  }
  WatchCommand parsed{*command_id, version_ok ? static_cast<int>(version->get<long long>()) : 1,
                      command ? *command : std::string()};
  if (!version_ok || !command_ok) {
    effect.log = "helper: unusable command " + *command_id + ": " + std::string(line);
    effect.reject = std::move(parsed);
    return effect;
  }
  effect.log = "helper: command " + parsed.command_id + " " + parsed.command;
  effect.command = std::move(parsed);
  effect.page_messages.push_back(watch_status_message(watch_status::kCommandReceived));
  return effect;
}

}  // namespace

HelperEffect interpret_helper_line(std::string_view line) {
  HelperEffect effect;
  auto parsed = parse_json_object(line);  // nesting bounded, like every line from outside
  auto type = parsed ? string_member(*parsed, "type") : std::nullopt;
  if (!type) {
    effect.log = "helper: unreadable event line: " + std::string(line);
    return effect;
  }
  const Plain& event = *parsed;
  if (*type == helper_event::kBleStateChanged) return ble_state_changed(event, line);
  if (*type == helper_event::kCommandReceived) return command_received(event, line);
  for (const auto& row : kWatchEvents) {
    if (row.event == *type) {
      effect.page_messages.push_back(watch_status_message(row.watch_status));
      effect.log = "helper: " + std::string(line);
      return effect;
    }
  }
  bool known = std::find(kLogOnlyEvents.begin(), kLogOnlyEvents.end(), *type) != kLogOnlyEvents.end();
  effect.log = std::string(known ? "helper: " : "helper: unknown event: ") + std::string(line);
  return effect;
}

std::string helper_shutdown_line() { return std::string(protocol::kShutdownLine); }

std::string helper_acknowledgement_line(const WatchCommand& command, const CommandOutcome& outcome) {
  Json line;
  line["type"] = helper_command::kCommandAcknowledgement;
  line["commandId"] = command.command_id;
  line["status"] = outcome.executed ? protocol::kExecuted : protocol::kFailed;
  if (outcome.error_code) line["errorCode"] = *outcome.error_code;
  line["protocolVersion"] = command.protocol_version;
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cuevane::hub
