/*
 * Builds the JSON messages the page reads and turns the page's lines back into typed requests.
 * Each builder starts from an object holding only `type`, adds its members in order and returns
 * the message; sending it is left to the caller. In the other direction, parse_page_line checks
 * nesting, syntax and shape in that order, then picks the PageRequest alternative by the `type`
 * text, leaving dispatch results to a parser of their own. A refused line comes back as an Err
 * whose sentence starts with one shared prefix. Nothing is kept between calls.
 */
#include "hub/src/page_messages.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/json_line.h"
#include "common/utf8.h"
#include "protocol/commands.h"
#include "protocol/error_codes.h"
#include "protocol/messages.h"

namespace cuevane::hub {

namespace hub_message = protocol::hub_message;
namespace page_message = protocol::page_message;

// Whatever is not relay is written as direct Bluetooth, so a further Transport value would need
// its own case here.
std::string_view transport_name(Transport transport) {
  return transport == Transport::relay ? protocol::kRelay : protocol::kDirectBluetooth;
}

// The reverse of transport_name. It compares the exact text, case included, and gives none for
// anything else, so callers must handle an unknown name.
std::optional<Transport> transport_from_name(std::string_view name) {
  if (name == protocol::kDirectBluetooth) return Transport::direct_bluetooth;
  if (name == protocol::kRelay) return Transport::relay;
  return std::nullopt;
}

namespace {

Json typed(std::string_view type) {
  Json message;
  message["type"] = type;
  return message;
}

// The many messages that are a type and one text member.
Json typed_with(std::string_view type, const char* member, std::string_view value) {
  Json message = typed(type);
  message[member] = value;
  return message;
}

}  // namespace

Json sidecar_ready_message(std::string_view relay_url, Transport default_mode) {
  Json m = typed(hub_message::kSidecarReady);
  m["relayUrl"] = relay_url;
  m["defaultMode"] = transport_name(default_mode);
  return m;
}

Json connection_mode_message(std::optional<Transport> mode) {
  return typed_with(hub_message::kConnectionMode, "mode", mode ? transport_name(*mode) : protocol::kStoppedMode);
}

Json ble_status_message(std::string_view status, const std::optional<std::string>& message) {
  Json m = typed_with(hub_message::kBleStatus, "status", status);
  // Without a text the member is left out, not written as null; an empty text is still written.
  if (message) m["message"] = *message;
  return m;
}

Json session_message(std::string_view session_id, std::string_view pairing_code, std::int64_t expires_at,
                     std::int64_t pairing_code_expires_at, const Json& phone_remote) {
  Json m = typed(hub_message::kSession);
  m["sessionId"] = session_id;
  m["pairingCode"] = pairing_code;
  m["expiresAt"] = expires_at;
  m["pairingCodeExpiresAt"] = pairing_code_expires_at;
  // phone_remote_json answers null when it has no address or QR code, and the member is then left
  // out.
  if (!phone_remote.is_null()) m["phoneRemote"] = phone_remote;
  return m;
}

Json session_cleared_message() { return typed(hub_message::kSessionCleared); }

Json relay_status_message(std::string_view status) { return typed_with(hub_message::kRelayStatus, "status", status); }

Json watch_status_message(std::string_view status) { return typed_with(hub_message::kWatchStatus, "status", status); }

Json input_status_message(std::string_view state, std::string_view backend, std::string_view message) {
  Json input;
  input["state"] = state;
  input["backend"] = backend;
  input["message"] = message;
  Json m = typed(hub_message::kInputStatus);
  m["input"] = std::move(input);
  return m;
}

Json input_dispatch_requested_message(std::string_view request_id, std::string_view command, Transport transport) {
  Json m = typed(hub_message::kInputDispatchRequested);
  m["requestId"] = request_id;
  m["command"] = command;
  m["transport"] = transport_name(transport);
  return m;
}

Json command_acknowledged_message(const std::optional<std::string>& message, std::string_view command_id, bool executed,
                                  std::int64_t executed_at_ms) {
  Json m = typed(hub_message::kCommandAcknowledged);
  if (message) m["message"] = *message;  // the page checks `message` before the other members
  m["commandId"] = command_id;
  m["status"] = executed ? protocol::kExecuted : protocol::kFailed;
  m["executedAt"] = executed_at_ms;
  return m;
}

Json error_message(std::string_view message) { return typed_with(hub_message::kError, "message", message); }

namespace {

constexpr std::string_view kRejectPrefix = "Ignored a message from the control page: ";

// Puts the shared prefix before `why`, so callers pass only the reason, as a sentence ending in
// its own full stop.
Err reject(std::string_view why) { return Err{std::string(kRejectPrefix) + std::string(why)}; }

// The text of a JSON value for an error sentence, kept short so a huge value cannot flood stderr.
// Arrays and objects are only named: what comes from outside never reaches a recursive dump.
std::string short_text(const nlohmann::json& value) {
  if (value.is_array()) return "[...]";
  if (value.is_object()) return "{...}";
  // A string is taken as it is, without JSON quotes; numbers, booleans and null are dumped as JSON
  // text.
  std::string text = value.is_string() ? value.get<std::string>()
                                       : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() <= 60) return text;
  // 57 bytes and three dots stay within the limit of 60. The cut keeps whole characters, so it may
  // fall a little before byte 57.
  return std::string(utf8_prefix(text, 57)) + "...";
}

// Checks member types and the status word only. An empty or unknown request id passes, so matching
// it to an open request is up to the caller.
Result<PageRequest> parse_dispatch_result(const nlohmann::json& object) {
  auto request_id = object.find("requestId");
  if (request_id == object.end() || !request_id->is_string()) {
    return reject("input_dispatch_result.requestId must be a string.");
  }
  auto status = object.find("status");
  if (status == object.end() || !status->is_string()) return reject("input_dispatch_result.status must be a string.");
  // Refers to the string inside `object` without copying it, so it is valid only while the parsed
  // value lives.
  const auto& status_text = status->get_ref<const std::string&>();
  if (status_text != protocol::kExecuted && status_text != protocol::kFailed) {
    return reject("input_dispatch_result.status must be \"executed\" or \"failed\".");
  }
  DispatchResult result{request_id->get<std::string>(), status_text == protocol::kExecuted, std::nullopt};
  auto message = object.find("message");
  if (message != object.end()) {
    // The type is checked even for an executed result, whose text is then discarded: a number here
    // refuses the whole line either way.
    if (!message->is_string()) return reject("input_dispatch_result.message must be a string when provided.");
    // An executed result never carries a failure text to the watch or the page.
    if (!result.executed) result.message = message->get<std::string>();
  }
  return PageRequest{std::move(result)};
}

}  // namespace

Result<PageRequest> parse_page_line(std::string_view line) {
  // Must come before the parse, so that an overly nested line is refused before a tree is built
  // from it.
  if (!json_nesting_within(line)) return reject("the line nests arrays or objects too deeply.");
  auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, bad JSON yields a discarded value instead of a throw, so this test has to
  // precede any use of it.
  if (parsed.is_discarded()) return reject("the line is not valid JSON.");
  if (!parsed.is_object()) return reject("expected a JSON object with a type field.");
  auto type = parsed.find("type");
  if (type == parsed.end()) return reject("expected a JSON object with a type field.");
  if (!type->is_string()) return reject("unknown message type " + short_text(*type) + ".");
  const auto& name = type->get_ref<const std::string&>();
  if (name == page_message::kInputDispatchResult) return parse_dispatch_result(parsed);
  if (name == page_message::kNewSession) {
    auto force = parsed.find("force");
    // A null counts as provided: {"force":null} is refused, while a missing member is accepted.
    if (force != parsed.end() && !force->is_boolean())
      return reject("new_session.force must be a boolean when provided.");
    // A missing `force` means false. The && keeps get() from being called on the end iterator.
    return PageRequest{NewSessionRequest{force != parsed.end() && force->get<bool>()}};
  }
  // The requests from here on carry no data, so any further members in the line are ignored.
  if (name == page_message::kDisconnect) return PageRequest{DisconnectRequest{}};
  if (name == page_message::kStartDirectBluetooth) return PageRequest{StartDirectBluetoothRequest{}};
  if (name == page_message::kRestartDirectBluetooth) return PageRequest{RestartDirectBluetoothRequest{}};
  if (name == page_message::kShutdown) return PageRequest{ShutdownRequest{}};
  if (name == page_message::kReportStatus) return PageRequest{ReportStatusRequest{}};
  if (name == page_message::kPageGone) return PageRequest{PageGoneRequest{}};
  return reject("unknown message type \"" + short_text(*type) + "\".");
}

// Finds either marker anywhere in the text, whatever its case, so words around it do not matter.
bool is_presentation_ended(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kMarkers{protocol::kSlideshowEnded.name,
                                                            protocol::kPresentationEnded.name};
  auto upper_equal = [](char a, char b) {
    // toupper is undefined for negative values, which bytes of non-ASCII text would give where
    // char is signed.
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  };
  return std::any_of(kMarkers.begin(), kMarkers.end(), [&](std::string_view marker) {
    return std::search(text.begin(), text.end(), marker.begin(), marker.end(), upper_equal) != text.end();
  });
}

}  // namespace cuevane::hub
