/*
 * Converts between the relay's structs and its JSON text, in both directions. The request parsers
 * are strict: they stop at the first bad member and hand back its error sentence, while
 * parse_desktop_event is lenient and swaps missing or mistyped members for defaults. The make_
 * builders assign members to an ordered JSON object, so assignment order is wire order, and
 * serialize it through dump. Nothing is kept between calls, so they may come in any order.
 */
#include "protocol/relay.h"

#include <chrono>

namespace cuevane::relay {
namespace {

using ojson = nlohmann::ordered_json;

// Compact output with non-ASCII left as UTF-8. The replace handler writes U+FFFD for invalid
// UTF-8, where nlohmann's default would throw in the middle of building a message.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A non-object reads the same as an object without the member, so callers need no check of their
// own. The pointer leads into obj and is valid only while obj lives unchanged.
const nlohmann::json* member(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* name) {
  const auto* m = member(obj, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// 0 stands for missing, non-integer and a real 0 alike; 5.0 is a float to nlohmann and also gives
// 0.
std::int64_t int_member(const nlohmann::json& obj, const char* name) {
  const auto* m = member(obj, name);
  return (m != nullptr && m->is_number_integer()) ? m->get<std::int64_t>() : 0;
}

bool upper_snake(std::string_view s) {
  if (s.empty() || s.size() > kErrorCodeMaxBytes) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string_view ack_result_code(int protocol_version, const Acknowledgement& ack) {
  return protocol::ack_result_code(protocol_version, ack.status, ack.error_code);
}

Result<WatchCommand> parse_watch_command(const nlohmann::json& body) {
  if (!body.is_object()) return Err{"The request body must be a JSON object."};
  const auto* version = member(body, "protocolVersion");
  // The type test comes first because get on a string would throw. The range is tested on 64 bits,
  // before the cast to int, so 4294967297 is refused instead of being narrowed to 1.
  if (version == nullptr || !version->is_number_integer() ||
      (version->get<std::int64_t>() != 1 && version->get<std::int64_t>() != 2)) {
    return Err{"protocolVersion must be 1 or 2."};
  }
  WatchCommand c;
  c.protocol_version = static_cast<int>(version->get<std::int64_t>());
  auto id = string_member(body, "commandId");
  if (!id || !valid_command_id(*id)) {
    return Err{"commandId must be 1 to 12 characters of A-Z, a-z, 0-9, '.', '_', ':' or '-'."};
  }
  c.command_id = std::move(*id);
  auto command = string_member(body, "command");
  // Which commands are allowed depends on the version, so the version must be parsed before this.
  if (!command || !command_allowed(c.protocol_version, *command)) {
    return Err{"command is not a presentation command of this protocol version."};
  }
  c.command = std::move(*command);
  return c;
}

Result<Acknowledgement> parse_acknowledgement(const nlohmann::json& message) {
  Acknowledgement a;
  // Also the guard against a message that is not an object: string_member then finds nothing and
  // this error is returned.
  auto id = string_member(message, "commandId");
  if (!id || !valid_command_id(*id)) return Err{"ack.commandId must be a valid command id."};
  a.command_id = std::move(*id);
  auto status = string_member(message, "status");
  if (!status || (*status != protocol::kExecuted && *status != protocol::kFailed)) {
    return Err{"ack.status must be \"executed\" or \"failed\"."};
  }
  a.status = std::move(*status);
  // An explicit null counts as absent. A code is accepted with either status, so "executed" may
  // carry one too.
  if (const auto* code = member(message, "errorCode"); code != nullptr && !code->is_null()) {
    if (!code->is_string() || !upper_snake(code->get<std::string>())) {
      return Err{"ack.errorCode must be an upper-case code of at most 64 characters."};
    }
    a.error_code = code->get<std::string>();
  }
  if (const auto* text = member(message, "message"); text != nullptr && !text->is_null()) {
    // size() counts bytes, not characters: 170 three-byte characters make 510 and pass, 171 make
    // 513 and fail.
    if (!text->is_string() || text->get<std::string>().size() > kAckMessageMaxBytes) {
      return Err{"ack.message must be a string of at most 512 bytes."};
    }
    a.message = text->get<std::string>();
  }
  return a;
}

// Returns the digits as text, so leading zeros survive: "012 345" becomes "012345". The length is
// tested after spaces are dropped, and a JSON number is refused.
Result<std::string> parse_pairing_code(const nlohmann::json& body) {
  auto code = string_member(body, "pairingCode");
  if (!code) return Err{"pairingCode must be a string of six digits."};
  std::string digits;
  for (char ch : *code) {
    if (ch == ' ') continue;  // people type "123 456" the way the page shows it
    if (ch < '0' || ch > '9') return Err{"pairingCode must be a string of six digits."};
    digits.push_back(ch);
  }
  if (digits.size() != 6) return Err{"pairingCode must be a string of six digits."};
  return digits;
}

nlohmann::ordered_json command_to_json(const WatchCommand& c) {
  ojson j;
  j["commandId"] = c.command_id;
  j["command"] = c.command;
  j["protocolVersion"] = c.protocol_version;
  return j;
}

nlohmann::ordered_json ack_to_json(const Acknowledgement& a) {
  ojson j;
  j["commandId"] = a.command_id;
  j["status"] = a.status;
  if (a.error_code) j["errorCode"] = *a.error_code;
  if (a.message) j["message"] = *a.message;
  return j;
}

// Both pairs of braces are needed: nlohmann reads a list of name-value pairs as an object, while a
// single pair would build the array ["type","create_session"].
std::string make_create_session() { return dump(ojson{{"type", desktop_msg::kCreateSession}}); }

std::string make_resume_session(std::string_view session_id, std::string_view resume_token) {
  ojson j;
  j["type"] = desktop_msg::kResumeSession;
  j["sessionId"] = session_id;
  j["resumeToken"] = resume_token;
  return dump(j);
}

std::string make_ack(const Acknowledgement& ack) {
  ojson j;
  j["type"] = desktop_msg::kAck;
  // update appends the new members after "type", which stays first because ack_to_json has no
  // member of that name.
  j.update(ack_to_json(ack));
  return dump(j);
}

std::string make_end_session() { return dump(ojson{{"type", desktop_msg::kEndSession}}); }
std::string make_ping() { return dump(ojson{{"type", desktop_msg::kPing}}); }

std::string make_session_created(const SessionInfo& session) {
  ojson j;
  j["type"] = desktop_msg::kSessionCreated;
  j["sessionId"] = session.session_id;
  j["resumeToken"] = session.resume_token;
  j["pairingCode"] = session.pairing_code;
  j["pairingCodeExpiresAt"] = session.pairing_code_expires_at;
  j["expiresAt"] = session.expires_at;
  if (!session.public_url.empty()) j["publicUrl"] = session.public_url;
  return dump(j);
}

std::string make_session_resumed(const SessionInfo& session) {
  ojson j;
  j["type"] = desktop_msg::kSessionResumed;
  j["sessionId"] = session.session_id;
  // Code and expiry go together; when they are left out, parse_desktop_event yields an empty code
  // and expiry 0.
  if (!session.watch_paired && !session.pairing_code.empty()) {
    j["pairingCode"] = session.pairing_code;
    j["pairingCodeExpiresAt"] = session.pairing_code_expires_at;
  }
  j["expiresAt"] = session.expires_at;
  j["watchPaired"] = session.watch_paired;
  if (!session.public_url.empty()) j["publicUrl"] = session.public_url;
  return dump(j);
}

std::string make_watch_paired(std::string_view session_id, std::int64_t paired_at) {
  ojson j;
  j["type"] = desktop_msg::kWatchPaired;
  j["sessionId"] = session_id;
  j["pairedAt"] = paired_at;
  return dump(j);
}

std::string make_command(std::string_view session_id, const WatchCommand& command, std::int64_t received_at) {
  ojson j;
  j["type"] = desktop_msg::kCommand;
  j["sessionId"] = session_id;
  j.update(command_to_json(command));
  j["receivedAt"] = received_at;
  return dump(j);
}

std::string make_session_ended(std::string_view session_id, std::string_view reason) {
  ojson j;
  j["type"] = desktop_msg::kSessionEnded;
  j["sessionId"] = session_id;
  j["reason"] = reason;
  return dump(j);
}

std::string make_error(std::string_view code, std::string_view message, std::string_view request_type,
                       std::string_view command_id) {
  ojson j;
  j["type"] = desktop_msg::kError;
  j["code"] = code;
  j["message"] = message;
  if (!request_type.empty()) j["requestType"] = request_type;
  if (!command_id.empty()) j["commandId"] = command_id;
  return dump(j);
}

std::string make_pong() { return dump(ojson{{"type", desktop_msg::kPong}}); }

// Fills the whole struct whatever the type is, so an unknown type is no error and callers choose
// by e.type which fields mean something. A member may serve several types: the commandId of an
// error lands in command.command_id. Command ids and names are not validated here.
Result<DesktopEvent> parse_desktop_event(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err{"relay message is not a JSON object"};
  auto type = string_member(j, "type");
  if (!type) return Err{"relay message has no type"};
  DesktopEvent e;
  e.type = *type;
  e.session.session_id = string_member(j, "sessionId").value_or("");
  e.session.resume_token = string_member(j, "resumeToken").value_or("");
  e.session.pairing_code = string_member(j, "pairingCode").value_or("");
  e.session.pairing_code_expires_at = int_member(j, "pairingCodeExpiresAt");
  e.session.expires_at = int_member(j, "expiresAt");
  if (const auto* p = member(j, "watchPaired"); p != nullptr && p->is_boolean())
    e.session.watch_paired = p->get<bool>();
  e.session.public_url = string_member(j, "publicUrl").value_or("");
  e.command.command_id = string_member(j, "commandId").value_or("");
  e.command.command = string_member(j, "command").value_or("");
  // A missing version gives 0 here, replacing the struct's default of 1.
  e.command.protocol_version = static_cast<int>(int_member(j, "protocolVersion"));
  e.at = e.type == desktop_msg::kWatchPaired ? int_member(j, "pairedAt") : int_member(j, "receivedAt");
  e.reason = string_member(j, "reason").value_or("");
  e.code = string_member(j, "code").value_or("");
  e.message = string_member(j, "message").value_or("");
  return e;
}

}  // namespace cuevane::relay
