#include "ble-peripheral/cuevane_ble_peripheral.h"

#include <cmath>
#include <limits>
#include <utility>

#include "ble-peripheral/gatt_identifiers.h"
#include "common/json_line.h"
#include "common/utf8.h"
#include "protocol/messages.h"

namespace cuevane::ble {

namespace helper_event = protocol::helper_event;
namespace helper_command = protocol::helper_command;
namespace ble_state = protocol::helper_ble_state;

namespace {

constexpr std::string_view malformedInput = "Ignoring malformed controller input";
constexpr std::string_view unsupportedInput = "Ignoring unsupported controller input";

std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Outside text echoed in a diagnostic, cut (at a character boundary) so one line stays short.
std::string shortened(const std::string& text) {
  constexpr std::size_t limit = 64;
  if (text.size() <= limit) return text;
  return std::string(utf8_prefix(text, limit)) + "...";
}

// "protocolVersion" counts only as a JSON number with an integral value; everything else is 1.
// Values beyond int64 behave like any other version that is not 2, so they collapse to 1.
std::int64_t protocolVersionOf(const nlohmann::json& object) {
  auto it = object.find("protocolVersion");
  if (it == object.end()) return 1;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return 1;
    return it->get<std::int64_t>();
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e18) return static_cast<std::int64_t>(v);
  }
  return 1;
}

}  // namespace

CuevaneBlePeripheral::CuevaneBlePeripheral(PeripheralEnvironment env, const ManagerFactory& makeManager)
    : env_(std::move(env)) {
  manager_ = makeManager(*this);
}

void CuevaneBlePeripheral::emitState(std::string_view state, std::optional<std::string_view> message) {
  Event event{{"type", helper_event::kBleStateChanged}, {"state", state}};
  if (message) event["message"] = *message;
  env_.output.emit(event);
}

// ---- controller lines ----

void CuevaneBlePeripheral::handleInputLine(std::string_view line) {
  auto object = parse_json_object(line);
  if (!object) {
    env_.output.diagnostic(malformedInput);
    return;
  }
  auto type = object->find("type");
  if (type == object->end() || !type->is_string()) {
    env_.output.diagnostic(malformedInput);
    return;
  }
  const auto& typeText = type->get_ref<const std::string&>();
  if (typeText == helper_command::kShutdown) {
    shutdown();
    return;
  }
  if (typeText != helper_command::kCommandAcknowledgement) {
    env_.output.diagnostic(unsupportedInput);
    return;
  }
  auto commandId = object->find("commandId");
  auto status = object->find("status");
  if (commandId == object->end() || !commandId->is_string() || status == object->end() || !status->is_string()) {
    env_.output.diagnostic(unsupportedInput);
    return;
  }
  std::optional<std::string> errorCode;
  if (auto code = object->find("errorCode"); code != object->end() && code->is_string())
    errorCode = code->get<std::string>();
  handleAcknowledgement(protocolVersionOf(*object), commandId->get<std::string>(), status->get<std::string>(),
                        errorCode);
}

void CuevaneBlePeripheral::handleAcknowledgement(std::int64_t protocolVersion, const std::string& commandId,
                                                 const std::string& status,
                                                 const std::optional<std::string>& errorCode) {
  auto frame = encodeAckFrame(protocolVersion, commandId, status, errorCode);
  if (!frame) {
    env_.output.diagnostic("Ignoring oversized acknowledgement for " + shortened(commandId));
    return;
  }
  pendingAckData_ = std::move(*frame);
  env_.output.emit(
      Event{{"type", helper_event::kAckReceivedFromController}, {"commandId", commandId}, {"status", status}});
  // Each accepted acknowledgement gets its own flush; a replaced frame simply is not there any more.
  env_.queue.postAfter(ackFlushDelaySeconds, [this] { flushPendingAck("controller_ack"); });
}

void CuevaneBlePeripheral::shutdown() {
  if (shuttingDown_) {
    env_.exitProcess(0);
    return;
  }
  shuttingDown_ = true;
  manager_->stopAdvertising();
  emitState(ble_state::kDisconnected, ble_state::kShutdownMessage);
  // A command in flight when the controller stops us was answered "failed" just before: the watch
  // must hear it, so the pending frame goes out before the service does (bounded wait).
  if (pendingAckData_ && activeCentral_) {
    flushPendingAck("shutdown");
    env_.queue.postAfter(pendingAckData_ ? shutdownAckWaitSeconds : shutdownAckHandOverSeconds,
                         [this] { finishShutdown(); });
    return;
  }
  finishShutdown();
}

void CuevaneBlePeripheral::finishShutdown() {
  if (servicesRemoved_) return;
  servicesRemoved_ = true;
  manager_->removeAllServices();
  env_.queue.postAfter(shutdownExitDelaySeconds, [this] { env_.exitProcess(0); });
}

// ---- GATT service, advertising and the one watch ----

void CuevaneBlePeripheral::peripheralManagerDidUpdateState() {
  if (shuttingDown_) return;
  switch (manager_->state()) {
    case ManagerState::unknown:
      emitState(ble_state::kUnavailable, "Bluetooth state unknown");
      break;
    case ManagerState::resetting:
      emitState(ble_state::kDisconnected, "Bluetooth manager resetting");
      break;
    case ManagerState::unsupported:
      emitState(ble_state::kUnavailable, "Bluetooth LE peripheral mode is unsupported");
      break;
    case ManagerState::unauthorized:
      emitState(ble_state::kUnauthorized);
      break;
    case ManagerState::poweredOff:
      emitState(ble_state::kPoweredOff);
      break;
    case ManagerState::poweredOn:
      configureService();
      break;
    case ManagerState::other:
      emitState(ble_state::kError, "Unknown Bluetooth state");
      break;
  }
}

void CuevaneBlePeripheral::configureService() {
  if (shuttingDown_) return;
  manager_->removeAllServices();
  commandCharacteristic_ =
      CharacteristicSpec{std::string(commandCharacteristicUUID), properties::write, permissions::writeable};
  acknowledgementCharacteristic_ =
      CharacteristicSpec{std::string(acknowledgementCharacteristicUUID), properties::notify, permissions::none};
  ServiceSpec service{std::string(serviceUUID), true, {*commandCharacteristic_, *acknowledgementCharacteristic_}};
  manager_->addService(service);
}

void CuevaneBlePeripheral::didAddService(const Status& outcome) {
  if (shuttingDown_) return;
  if (!outcome) {
    emitState(ble_state::kError, outcome.error().message);
    env_.output.diagnostic("Service add failed: " + outcome.error().message);
    return;
  }
  startAdvertising();
}

void CuevaneBlePeripheral::startAdvertising() {
  if (shuttingDown_) return;
  manager_->stopAdvertising();
  manager_->startAdvertising(AdvertisementData{{std::string(serviceUUID)}, std::string(advertisedLocalName)});
}

void CuevaneBlePeripheral::didStartAdvertising(const Status& outcome) {
  if (!outcome) {
    emitState(ble_state::kError, outcome.error().message);
    env_.output.diagnostic("Advertising failed: " + outcome.error().message);
    return;
  }
  emitState(ble_state::kAdvertising);
}

void CuevaneBlePeripheral::didSubscribe(const CentralId& central, const std::string& characteristicUuid) {
  if (characteristicUuid != acknowledgementCharacteristicUUID) return;
  if (activeCentral_ && *activeCentral_ != central) {
    env_.output.diagnostic("Rejecting additional central " + upperCase(central) + "; spike allows one watch");
    return;
  }
  activeCentral_ = central;
  manager_->stopAdvertising();
  env_.output.emit(Event{{"type", helper_event::kWatchConnected}});
  emitState(ble_state::kConnected);
  flushPendingAck("subscribe");
}

void CuevaneBlePeripheral::didUnsubscribe(const CentralId& central, const std::string& characteristicUuid) {
  if (characteristicUuid != acknowledgementCharacteristicUUID) return;
  if (!activeCentral_ || *activeCentral_ != central) return;
  if (pendingAckData_) env_.output.emit(Event{{"type", helper_event::kAckPendingOnDisconnect}});
  activeCentral_.reset();
  env_.output.emit(Event{{"type", helper_event::kWatchDisconnected}});
  emitState(ble_state::kDisconnected);
  if (!shuttingDown_) startAdvertising();
}

// ---- command intake and acknowledgement delivery ----

void CuevaneBlePeripheral::didReceiveWriteRequests(const std::vector<WriteRequest>& requests) {
  // One answer per request, in order: a batch never shares an answer.
  for (const auto& request : requests) {
    AttResult result = handleWriteRequest(request);
    manager_->respondToRequest(request, result);
    if (result == AttResult::insufficientResources)
      env_.output.emit(
          Event{{"type", helper_event::kMalformedCommand}, {"message", "BLE command rate limit exceeded"}});
  }
}

// Decides the answer to one write and emits the events that precede the answer.
AttResult CuevaneBlePeripheral::handleWriteRequest(const WriteRequest& request) {
  if (request.characteristicUuid != commandCharacteristicUUID) return AttResult::requestNotSupported;
  if (!activeCentral_ || *activeCentral_ != request.central) return AttResult::unlikelyError;

  double now = env_.clock.now();
  while (!recentCommandTimes_.empty() && recentCommandTimes_.front() <= now - rateLimitWindowSeconds)
    recentCommandTimes_.pop_front();
  if (recentCommandTimes_.size() >= rateLimitMaxWrites) return AttResult::insufficientResources;
  recentCommandTimes_.push_back(now);

  if (!request.value) return AttResult::invalidAttributeValueLength;
  auto decoded = decodeCommandFrame(*request.value);
  if (const auto* error = std::get_if<FrameError>(&decoded)) {
    env_.output.emit(Event{{"type", helper_event::kMalformedCommand}, {"message", frameErrorDescription(*error)}});
    return AttResult::invalidAttributeValueLength;
  }
  const auto& frame = std::get<CommandFrame>(decoded);
  env_.output.emit(Event{{"type", helper_event::kCommandReceived},
                         {"protocolVersion", frame.protocolVersion},
                         {"commandId", frame.commandId},
                         {"command", frame.command}});
  return AttResult::success;
}

void CuevaneBlePeripheral::flushPendingAck(std::string_view reason) {
  if (!activeCentral_) {
    if (pendingAckData_) env_.output.emit(Event{{"type", helper_event::kAckWaitingForSubscriber}, {"reason", reason}});
    return;
  }
  if (!pendingAckData_ || !acknowledgementCharacteristic_) return;
  if (manager_->updateValue(*pendingAckData_, acknowledgementCharacteristic_->uuid, {*activeCentral_})) {
    std::string frame(pendingAckData_->begin(), pendingAckData_->end());
    env_.output.emit(Event{{"type", helper_event::kAckNotified}, {"frame", frame}, {"reason", reason}});
    pendingAckData_.reset();
    // Shutting down and waiting for room: the frame is out, so the service may go soon.
    if (shuttingDown_ && !servicesRemoved_ && reason != "shutdown")
      env_.queue.postAfter(shutdownAckHandOverSeconds, [this] { finishShutdown(); });
  } else {
    env_.output.emit(Event{{"type", helper_event::kAckNotifyBackpressure}, {"reason", reason}});
  }
}

void CuevaneBlePeripheral::isReadyToUpdateSubscribers() { flushPendingAck("peripheral_ready"); }

}  // namespace cuevane::ble
