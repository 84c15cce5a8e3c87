/*
 * Turns a NodeMessage into JSON text and back, in two wire formats that share one struct, and
 * frames that text with its MAC. Sending runs node_message_text, then node_envelope; receiving
 * runs open_node_envelope, then parse_node_message, which picks the format and applies the checks
 * common to both at the end. Nothing here computes or compares a MAC or reads the clock, so acting
 * on the MAC, the deadline and the addressee is up to the caller.
 */
#include "protocol/relay_nodes.h"

#include <array>
#include <utility>

namespace cuevane::relay {
namespace {

using nlohmann::json;

constexpr std::array<std::pair<NodeOperation, std::string_view>, 3> kOperations{{
    {NodeOperation::pair, "pair"},
    {NodeOperation::submit, "submit"},
    {NodeOperation::leave, "leave"},
}};
// Rows must stay in the enum's order: format1_text writes the enum's integer and parse_format1
// uses it as an index here. duplicate, for example, travels as 4 and is read back from row 4. The
// table's size is also the upper bound for that integer.
constexpr std::array<std::pair<NodeOutcome, std::string_view>, 7> kOutcomes{{
    {NodeOutcome::acknowledged, "acknowledged"},
    {NodeOutcome::timeout, "timeout"},
    {NodeOutcome::session_ended, "session_ended"},
    {NodeOutcome::too_many_pending, "too_many_pending"},
    {NodeOutcome::duplicate, "duplicate"},
    {NodeOutcome::invalid_token, "invalid_token"},
    {NodeOutcome::unavailable, "unavailable"},
}};

// A value without a row gives an empty view rather than an error.
template <typename Table, typename Value>
std::string_view word_of(const Table& table, Value value) {
  for (const auto& [v, word] : table) {
    if (v == value) return word;
  }
  return {};
}
template <typename Table>
std::optional<typename Table::value_type::first_type> value_of(const Table& table, std::string_view word) {
  for (const auto& [v, w] : table) {
    if (w == word) return v;
  }
  return std::nullopt;
}

// Plain json sorts members by name. Format 2 text must not go through here, since converting its
// ordered_json would lose the member order.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string text_of(const json& m, const char* name) {
  auto it = m.find(name);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::int64_t int_of(const json& m, const char* name) {
  auto it = m.find(name);
  return it != m.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}
// The parser stores non-negative integers as unsigned, so -3, 3.0 and a missing member all read as
// 0.
std::uint64_t count_of(const json& m, const char* name) {
  auto it = m.find(name);
  return it != m.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// A request's command, when it has one.
Status read_command(const json& j, const char* name, NodeMessage& m) {
  // No command is fine at this point; parse_node_message later refuses a submit without one. A
  // command that is present must be valid, and null is not.
  auto c = j.find(name);
  if (c == j.end()) return Ok{};
  auto command = parse_watch_command(*c);
  if (!command) return Err{command.error()};
  m.command = std::move(*command);
  return Ok{};
}

// The previous release's shapes: short keys, the outcome as its integer.
std::string format1_text(const NodeMessage& m) {
  json j;
  switch (m.type) {
    case NodeMessage::Type::request:
      j = {{"type", node_msg::kRequest},
           {"op", operation_word(m.operation)},
           {"sid", m.session_id},
           {"req", m.serial},
           {"from", m.from},
           {"wh", m.watch_hash}};
      if (m.command) j["cmd"] = command_to_json(*m.command);
      break;
    case NodeMessage::Type::reply:
      j = {{"type", node_msg::kReply}, {"req", m.in_reply_to}, {"from", m.from}};
      // A moved reply has no outcome to report, so "kind" is left out and parse_format1 does not
      // ask for it.
      if (m.moved) {
        j["moved"] = true;
      } else {
        j["kind"] = static_cast<int>(m.outcome);
        if (m.expires_at != 0) j["exp"] = m.expires_at;
        if (m.ack) j["ack"] = ack_to_json(*m.ack);
      }
      break;
    case NodeMessage::Type::release:
      j = {{"type", node_msg::kRelease}, {"sid", m.session_id}, {"node", m.from}};
      break;
  }
  return dump(j);
}

// m comes in with format 1 and the default type, request, which is why the request branch sets no
// type. The members this format lacks keep their defaults: `to` stays empty and the deadline 0.
Result<NodeMessage> parse_format1(const json& j, NodeMessage m) {
  auto type = text_of(j, "type");
  m.from = text_of(j, type == node_msg::kRelease ? "node" : "from");
  if (m.from.empty()) return Err{"a node message needs its sender"};
  if (type == node_msg::kRequest) {
    auto op = operation_from_word(text_of(j, "op"));
    if (!op) return Err{"a request needs op pair, submit or leave"};
    m.operation = *op;
    m.session_id = text_of(j, "sid");
    m.serial = count_of(j, "req");
    m.watch_hash = text_of(j, "wh");
    if (auto r = read_command(j, "cmd", m); !r) return Err{r.error()};
  } else if (type == node_msg::kReply) {
    m.type = NodeMessage::Type::reply;
    m.in_reply_to = count_of(j, "req");
    auto moved = j.find("moved");
    m.moved = moved != j.end() && moved->is_boolean() && moved->get<bool>();
    if (!m.moved) {
      auto kind = j.find("kind");
      // The range is checked before the value becomes an index: with seven rows, 6 is accepted,
      // while 7 and -1 are refused.
      if (kind == j.end() || !kind->is_number_integer() || kind->get<std::int64_t>() < 0 ||
          kind->get<std::int64_t>() >= static_cast<std::int64_t>(kOutcomes.size())) {
        return Err{"a reply needs a known kind"};
      }
      m.outcome = kOutcomes[kind->get<std::size_t>()].first;
    }
    m.expires_at = int_of(j, "exp");
  } else if (type == node_msg::kRelease) {
    m.type = NodeMessage::Type::release;
    m.session_id = text_of(j, "sid");
  } else {
    return Err{"unknown node message type"};
  }
  return m;
}

Result<NodeMessage> parse_format2(const json& j, NodeMessage m) {
  auto type = text_of(j, "type");
  m.serial = count_of(j, "serial");
  m.from = text_of(j, "from");
  m.to = text_of(j, "to");
  m.deadline = int_of(j, "deadline");
  // The readers return 0 or an empty string for missing and mistyped members, so this one test
  // catches both.
  if (m.from.empty() || m.to.empty() || m.serial == 0 || m.deadline <= 0) {
    return Err{"a node message needs serial, from, to and deadline"};
  }
  m.session_id = text_of(j, "sessionId");
  if (type == node_msg::kRequest) {
    auto op = operation_from_word(text_of(j, "operation"));
    if (!op) return Err{"a request needs operation pair, submit or leave"};
    m.operation = *op;
    m.watch_hash = text_of(j, "watchHash");
    if (auto r = read_command(j, "command", m); !r) return Err{r.error()};
  } else if (type == node_msg::kReply) {
    m.type = NodeMessage::Type::reply;
    m.in_reply_to = count_of(j, "inReplyTo");
    auto word = text_of(j, "outcome");
    // "moved" is not in kOutcomes and must be tested before the lookup. outcome then keeps its
    // default, acknowledged, so readers have to look at moved first.
    m.moved = word == node_msg::kMoved;
    if (!m.moved) {
      auto outcome = outcome_from_word(word);
      if (!outcome) return Err{"a reply needs a known outcome"};
      m.outcome = *outcome;
    }
    m.expires_at = int_of(j, "expiresAt");
  } else if (type == node_msg::kRelease) {
    m.type = NodeMessage::Type::release;
  } else {
    return Err{"unknown node message type"};
  }
  return m;
}

}  // namespace

std::string_view operation_word(NodeOperation op) { return word_of(kOperations, op); }
std::optional<NodeOperation> operation_from_word(std::string_view word) { return value_of(kOperations, word); }
std::string_view outcome_word(NodeOutcome outcome) { return word_of(kOutcomes, outcome); }
std::optional<NodeOutcome> outcome_from_word(std::string_view word) { return value_of(kOutcomes, word); }

std::string node_message_text(const NodeMessage& m) {
  // Any value other than 1 is written as format 2.
  if (m.format == 1) return format1_text(m);
  nlohmann::ordered_json j{
      {"format", node_msg::kFormat}, {"serial", m.serial}, {"from", m.from}, {"to", m.to}, {"deadline", m.deadline}};
  switch (m.type) {
    case NodeMessage::Type::request:
      j["type"] = node_msg::kRequest;
      j["sessionId"] = m.session_id;
      j["operation"] = operation_word(m.operation);
      j["watchHash"] = m.watch_hash;
      if (m.command) j["command"] = command_to_json(*m.command);
      break;
    case NodeMessage::Type::reply:
      j["type"] = node_msg::kReply;
      j["inReplyTo"] = m.in_reply_to;
      j["outcome"] = m.moved ? node_msg::kMoved : outcome_word(m.outcome);
      if (m.expires_at != 0) j["expiresAt"] = m.expires_at;
      if (m.ack) j["ack"] = ack_to_json(*m.ack);
      break;
    case NodeMessage::Type::release:
      j["type"] = node_msg::kRelease;
      j["sessionId"] = m.session_id;
      break;
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<NodeMessage> parse_node_message(std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  // Also catches text that is not JSON, because a failed parse returns a discarded value, not an
  // object.
  if (!j.is_object()) return Err{"a node message must be a JSON object"};
  NodeMessage m;
  auto format = j.find("format");
  if (format == j.end()) {
    m.format = 1;
    auto parsed = parse_format1(j, std::move(m));
    if (!parsed) return parsed;
    m = std::move(*parsed);
  } else {
    if (!format->is_number_integer() || format->get<std::int64_t>() != node_msg::kFormat) {
      return Err{"unknown node message format"};
    }
    auto parsed = parse_format2(j, std::move(m));
    if (!parsed) return parsed;
    m = std::move(*parsed);
  }
  // Both formats name and shape the ack alike, so it is read once here; on a request or release it
  // is ignored. A reply without one is accepted even when its outcome is acknowledged, so test
  // m.ack before using it.
  if (auto a = j.find("ack"); m.type == NodeMessage::Type::reply && a != j.end()) {
    auto ack = parse_acknowledgement(*a);
    if (!ack) return Err{ack.error()};
    m.ack = std::move(*ack);
  }
  // Replies are exempt because in_reply_to, not a session, ties them to their request.
  if ((m.type != NodeMessage::Type::reply && m.session_id.empty()) ||
      (m.type == NodeMessage::Type::request && m.operation == NodeOperation::submit && !m.command)) {
    return Err{"a node message lacks its session or command"};
  }
  return m;
}

// mac must be 64 lower-case hex digits for open_node_envelope to accept the result; its length is
// not checked here.
std::string node_envelope(std::string_view message_text, std::string_view mac) {
  std::string out;
  out.reserve(mac.size() + 1 + message_text.size());
  out.append(mac).append(" ").append(message_text);
  return out;
}

Result<NodeEnvelope> open_node_envelope(std::string_view text) {
  // "{" is not a hex digit, so a bare message cannot be mistaken for a sealed one.
  if (!text.empty() && text.front() == '{') return NodeEnvelope{text, {}};
  // The size test comes first so that reading index 64 stays in bounds. It also demands a
  // non-empty message: 64 digits, the space and one more byte make 66, the shortest sealed text.
  if (text.size() <= kNodeMacLength + 1 || text[kNodeMacLength] != ' ' ||
      text.substr(0, kNodeMacLength).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return Err{"not a node message"};
  }
  return NodeEnvelope{text.substr(kNodeMacLength + 1), text.substr(0, kNodeMacLength)};
}

}  // namespace cuevane::relay
