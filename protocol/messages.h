// The "type" of every line the desktop processes exchange, and the words those lines carry. The
// page's copies (page/js/protocol.js) are checked against these by a test.
#pragma once

#include <array>
#include <string_view>

namespace cuevane::protocol {

// Hub -> page: the service's stdout lines, relayed by the host.
namespace hub_message {
inline constexpr std::string_view kSidecarReady = "sidecar_ready";
inline constexpr std::string_view kConnectionMode = "connection_mode";
inline constexpr std::string_view kBleStatus = "ble_status";
inline constexpr std::string_view kInputStatus = "input_status";
inline constexpr std::string_view kSession = "session";
inline constexpr std::string_view kSessionCleared = "session_cleared";
inline constexpr std::string_view kRelayStatus = "relay_status";
inline constexpr std::string_view kWatchStatus = "watch_status";
inline constexpr std::string_view kCommandAcknowledged = "command_acknowledged";
inline constexpr std::string_view kInputDispatchRequested = "input_dispatch_requested";
inline constexpr std::string_view kError = "error";
inline constexpr std::array<std::string_view, 11> kAll{
    kSidecarReady,   kConnectionMode, kBleStatus,   kInputStatus,         kSession,
    kSessionCleared, kRelayStatus,    kWatchStatus, kCommandAcknowledged, kInputDispatchRequested,
    kError};
}  // namespace hub_message

// Page -> hub, through the host; the host itself writes "shutdown" when it stops the service and
// "page_gone" when the page's web process dies.
namespace page_message {
inline constexpr std::string_view kStartDirectBluetooth = "start_direct_bluetooth";
inline constexpr std::string_view kRestartDirectBluetooth = "restart_direct_bluetooth";
inline constexpr std::string_view kNewSession = "new_session";
inline constexpr std::string_view kDisconnect = "disconnect";
inline constexpr std::string_view kReportStatus = "report_status";
inline constexpr std::string_view kInputDispatchResult = "input_dispatch_result";
inline constexpr std::string_view kShutdown = "shutdown";
// The host's: the page's web process died (the page reloads and asks for the state again).
inline constexpr std::string_view kPageGone = "page_gone";
inline constexpr std::array<std::string_view, 8> kAll{
    kStartDirectBluetooth, kRestartDirectBluetooth, kNewSession, kDisconnect,
    kReportStatus,         kInputDispatchResult,    kShutdown,   kPageGone};
// The ones the host writes, not the page.
inline constexpr std::array<std::string_view, 2> kWrittenByHost{kShutdown, kPageGone};
}  // namespace page_message

// Helper -> hub: the BLE helper's events.
namespace helper_event {
inline constexpr std::string_view kBleStateChanged = "ble_state_changed";
inline constexpr std::string_view kWatchConnected = "watch_connected";
inline constexpr std::string_view kWatchDisconnected = "watch_disconnected";
inline constexpr std::string_view kCommandReceived = "command_received";
inline constexpr std::string_view kMalformedCommand = "malformed_command";
inline constexpr std::string_view kAckReceivedFromController = "ack_received_from_controller";
inline constexpr std::string_view kAckNotified = "ack_notified";
inline constexpr std::string_view kAckNotifyBackpressure = "ack_notify_backpressure";
inline constexpr std::string_view kAckWaitingForSubscriber = "ack_waiting_for_subscriber";
inline constexpr std::string_view kAckPendingOnDisconnect = "ack_pending_on_disconnect";
}  // namespace helper_event

// Helper -> hub: the "state" of "ble_state_changed".
namespace helper_ble_state {
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kPoweredOff = "powered_off";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kAdvertising = "advertising";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::array<std::string_view, 7> kAll{kUnavailable, kDisconnected, kUnauthorized, kPoweredOff,
                                                      kError,       kAdvertising,  kConnected};
// The one "message" the hub reads rather than passes on: with "disconnected", the helper is
// stopping because it was asked to. Its other messages are sentences for the page.
inline constexpr std::string_view kShutdownMessage = "shutdown";
}  // namespace helper_ble_state

// Hub -> helper.
namespace helper_command {
inline constexpr std::string_view kCommandAcknowledgement = "command_acknowledgement";
inline constexpr std::string_view kShutdown = "shutdown";
}  // namespace helper_command

// The whole line that stops a process: the host writes it to the hub, the hub to the helper.
inline constexpr std::string_view kShutdownLine = R"({"type":"shutdown"})";
static_assert(page_message::kShutdown == helper_command::kShutdown &&
                  kShutdownLine.substr(9, helper_command::kShutdown.size()) == helper_command::kShutdown,
              "one shutdown word, in the one shutdown line");

// The "status" of "ble_status", in the page's order.
namespace ble_status {
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kAdvertising = "advertising";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kPoweredOff = "powered_off";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::array<std::string_view, 10> kAll{kStarting,   kAdvertising,  kConnected,   kDisconnected,
                                                       kPoweredOff, kUnauthorized, kUnavailable, kUnsupported,
                                                       kFailed,     kStopped};
}  // namespace ble_status

// The "status" of "relay_status", in the page's order.
namespace relay_status {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kReconnecting = "reconnecting";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::array<std::string_view, 7> kAll{kIdle,         kConnecting, kConnected, kDisconnected,
                                                      kReconnecting, kFailed,     kStopped};
}  // namespace relay_status

// The "status" of "watch_status", in the page's order.
namespace watch_status {
inline constexpr std::string_view kWaitingForPairing = "waiting_for_pairing";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kCommandReceived = "command_received";
inline constexpr std::string_view kCommandAcknowledged = "command_acknowledged";
inline constexpr std::array<std::string_view, 5> kAll{kWaitingForPairing, kConnected, kDisconnected, kCommandReceived,
                                                      kCommandAcknowledged};
}  // namespace watch_status

// The "state" inside "input_status".
namespace input_state {
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::array<std::string_view, 2> kAll{kReady, kUnsupported};
}  // namespace input_state

// The two ways a watch reaches the desktop, as "transport", "mode" and "defaultMode" name them;
// a connection mode may also be "stopped".
inline constexpr std::string_view kDirectBluetooth = "direct_bluetooth";
inline constexpr std::string_view kRelay = "relay";
inline constexpr std::string_view kStoppedMode = "stopped";

}  // namespace cuevane::protocol
