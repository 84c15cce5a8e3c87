// The relay's wire vocabulary, shared by the server, the watch simulator and any desktop client.
// Pure C++ over nlohmann-json: no Boost, no sockets, so a GLib-based client can link it as is.
// docs/relay-protocol.md is the prose form of what this file encodes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "protocol/commands.h"

namespace cuevane::relay {

// Endpoints.
inline constexpr std::string_view kDesktopPath = "/v1/desktop";
inline constexpr std::string_view kPairPath = "/v1/watch/pair";
inline constexpr std::string_view kCommandPath = "/v1/watch/command";
inline constexpr std::string_view kLeavePath = "/v1/watch/leave";
inline constexpr std::string_view kHealthPath = "/v1/health";
// The phone remote, a web page served by the relay; its address with "#code=" and the pairing
// code pairs at once (the fragment never reaches a server).
inline constexpr std::string_view kRemotePath = "/remote";
inline constexpr std::string_view kRemoteCodeFragment = "#code=";

using protocol::kCommandIdMaxBytes;
inline constexpr std::size_t kAckMessageMaxBytes = 512;
inline constexpr std::size_t kErrorCodeMaxBytes = 64;

// Milliseconds since the Unix epoch, the time unit of every wire field ending in "At".
std::int64_t unix_millis_now();

// One watch command, as the watch sends it and the desktop receives it.
struct WatchCommand {
  int protocol_version = 1;  // 1 or 2, as the frame tags "PP1" and "CV2"
  std::string command_id;    // 1-12 of A-Z a-z 0-9 . _ : -
  std::string command;  // NEXT_SLIDE, PREVIOUS_SLIDE, END_PRESENTATION; v2 adds START_PRESENTATION, TOGGLE_BLACK_SCREEN
};

// The desktop's answer to one command.
struct Acknowledgement {
  std::string command_id;
  std::string status;                     // "executed" or "failed"
  std::optional<std::string> error_code;  // e.g. "PRESENTATION_ENDED"
  std::optional<std::string> message;     // the failure text, for people
};

// The watch's command ids and which command travels under which version are the same as in BLE
// frames.
using protocol::command_allowed;
using protocol::valid_command_id;
// The one-letter result the watch shows, as in acknowledgement frames: E, X or D.
std::string_view ack_result_code(int protocol_version, const Acknowledgement& ack);

// Validators for JSON bodies; the error text is the sentence sent back with code "invalid_request".
Result<WatchCommand> parse_watch_command(const nlohmann::json& body);
Result<Acknowledgement> parse_acknowledgement(const nlohmann::json& message);
Result<std::string> parse_pairing_code(const nlohmann::json& body);

nlohmann::ordered_json command_to_json(const WatchCommand& c);  // without "type"
nlohmann::ordered_json ack_to_json(const Acknowledgement& a);   // without "type"

// Desktop-side message types (member "type" of every WebSocket text message).
namespace desktop_msg {
// desktop -> relay
inline constexpr std::string_view kCreateSession = "create_session";
inline constexpr std::string_view kResumeSession = "resume_session";
inline constexpr std::string_view kAck = "ack";
inline constexpr std::string_view kEndSession = "end_session";
inline constexpr std::string_view kPing = "ping";
// relay -> desktop
inline constexpr std::string_view kSessionCreated = "session_created";
inline constexpr std::string_view kSessionResumed = "session_resumed";
inline constexpr std::string_view kWatchPaired = "watch_paired";
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kPong = "pong";
}  // namespace desktop_msg

// Reasons carried by session_ended.
namespace end_reason {
inline constexpr std::string_view kEndedByDesktop = "ended_by_desktop";
inline constexpr std::string_view kReplaced = "replaced";
inline constexpr std::string_view kWatchLeft = "watch_left";
inline constexpr std::string_view kPairingCodeExpired = "pairing_code_expired";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kDesktopGone = "desktop_gone";
inline constexpr std::string_view kResumedElsewhere = "resumed_elsewhere";
inline constexpr std::string_view kShutdown = "relay_shutdown";
inline constexpr std::string_view kRelayFull = "relay_full";
}  // namespace end_reason

// The `code` of every error the relay answers: in `error` messages to the desktop and in the
// JSON bodies of HTTP answers to the watch.
namespace error_code {
// WebSocket (desktop)
inline constexpr std::string_view kInvalidJson = "invalid_json";
inline constexpr std::string_view kInvalidMessage = "invalid_message";
inline constexpr std::string_view kUnknownType = "unknown_type";
inline constexpr std::string_view kNoSession = "no_session";
inline constexpr std::string_view kSessionActive = "session_active";
inline constexpr std::string_view kSessionNotFound = "session_not_found";
inline constexpr std::string_view kUnknownCommand = "unknown_command";
inline constexpr std::string_view kCapacity = "capacity";
inline constexpr std::string_view kRelayUnavailable = "relay_unavailable";
// HTTP (watch, phone)
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kMalformedRequest = "malformed_request";
inline constexpr std::string_view kInvalidPairingCode = "invalid_pairing_code";
inline constexpr std::string_view kTooManyAttempts = "too_many_attempts";
inline constexpr std::string_view kInvalidToken = "invalid_token";
inline constexpr std::string_view kDuplicateCommand = "duplicate_command";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kTooManyPendingCommands = "too_many_pending_commands";
inline constexpr std::string_view kDesktopTimeout = "desktop_timeout";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kMethodNotAllowed = "method_not_allowed";
inline constexpr std::string_view kUpgradeRequired = "upgrade_required";
inline constexpr std::string_view kInvalidHandshake = "invalid_handshake";
inline constexpr std::string_view kHeadersTooLarge = "headers_too_large";
inline constexpr std::string_view kBodyTooLarge = "body_too_large";
inline constexpr std::string_view kUnsupportedTransferCoding = "unsupported_transfer_coding";
inline constexpr std::string_view kTooManyConnections = "too_many_connections";
// Every code above, for the printed vocabulary.
inline constexpr std::array<std::string_view, 26> kAll{
    kInvalidJson,       kInvalidMessage,         kUnknownType,     kNoSession,        kSessionActive,
    kSessionNotFound,   kUnknownCommand,         kCapacity,        kRelayUnavailable, kInvalidRequest,
    kMalformedRequest,  kInvalidPairingCode,     kTooManyAttempts, kInvalidToken,     kDuplicateCommand,
    kSessionEnded,      kTooManyPendingCommands, kDesktopTimeout,  kNotFound,         kMethodNotAllowed,
    kUpgradeRequired,   kInvalidHandshake,       kHeadersTooLarge, kBodyTooLarge,     kUnsupportedTransferCoding,
    kTooManyConnections};
}  // namespace error_code

// The session facts the desktop needs (session_created / session_resumed).
struct SessionInfo {
  std::string session_id;
  std::string resume_token;  // session_created only; empty in session_resumed
  std::string pairing_code;  // empty once used or expired
  std::int64_t pairing_code_expires_at = 0;
  std::int64_t expires_at = 0;
  bool watch_paired = false;
  std::string public_url;  // where phones reach the relay (its --public-url); empty when not set
};

// Builders for messages the desktop sends; compact JSON text, "type" first.
std::string make_create_session();
std::string make_resume_session(std::string_view session_id, std::string_view resume_token);
std::string make_ack(const Acknowledgement& ack);
std::string make_end_session();
std::string make_ping();

// Builders for messages the relay sends the desktop; compact JSON text, "type" first, members in
// the order the protocol's documentation lists them.
std::string make_session_created(const SessionInfo& session);  // publicUrl only when set
// The pairing code (and its expiry) only while it is open: no watch has paired and it is not
// empty (used up by a watch whose pairing never completed).
std::string make_session_resumed(const SessionInfo& session);
std::string make_watch_paired(std::string_view session_id, std::int64_t paired_at);
std::string make_command(std::string_view session_id, const WatchCommand& command, std::int64_t received_at);
std::string make_session_ended(std::string_view session_id, std::string_view reason);
// requestType and commandId only when not empty.
std::string make_error(std::string_view code, std::string_view message, std::string_view request_type = {},
                       std::string_view command_id = {});
std::string make_pong();

// Reading what the relay sends the desktop.
struct DesktopEvent {
  std::string type;      // one of desktop_msg relay -> desktop names, or anything newer
  SessionInfo session;   // session_created, session_resumed
  WatchCommand command;  // command
  std::int64_t at = 0;   // watch_paired: pairedAt; command: receivedAt
  std::string reason;    // session_ended
  std::string code;      // error
  std::string message;   // error
};
Result<DesktopEvent> parse_desktop_event(std::string_view text);

}  // namespace cuevane::relay
