// Messages between relay nodes that share a store (docs/relay-protocol.md, "Running several
// nodes"): a node forwards a watch's request to the node that holds the session and gets its
// answer back, and a node that took a session over tells the old one to let go. They cross Redis
// pub/sub, where anyone who can publish could write one, so each travels sealed with a MAC keyed
// by the cluster's secret: the relay computes the MAC, this file frames it.
//
// Format 2: named members and words, a deadline after which the receiver drops the message, the
// nodes it is from and for. Format 1 is what nodes of the previous release send (short keys, the
// outcome as an integer, no MAC); it is read (and written to such nodes) only during a rolling
// upgrade from that release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "protocol/relay.h"

namespace cuevane::relay {

namespace node_msg {
inline constexpr int kFormat = 2;
// "type"
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kReply = "reply";
inline constexpr std::string_view kRelease = "release";
// A reply's "outcome" when the receiver does not hold the session (nothing ran).
inline constexpr std::string_view kMoved = "moved";
}  // namespace node_msg

// What a forwarded watch request asks of the holding node ("operation").
enum class NodeOperation { pair, submit, leave };
// How a forwarded request ended ("outcome"). The order is format 1's integer.
enum class NodeOutcome {
  acknowledged,
  timeout,
  session_ended,
  too_many_pending,
  duplicate,
  invalid_token,
  unavailable
};

std::string_view operation_word(NodeOperation op);
std::optional<NodeOperation> operation_from_word(std::string_view word);
std::string_view outcome_word(NodeOutcome outcome);
std::optional<NodeOutcome> outcome_from_word(std::string_view word);

struct NodeMessage {
  enum class Type { request, reply, release };
  Type type = Type::request;
  int format = node_msg::kFormat;
  std::uint64_t serial = 0;   // unique among the sender's messages; a request's number
  std::string from;           // the sending node (a release: the node that now holds the session)
  std::string to;             // the node it is for (empty in format 1)
  std::int64_t deadline = 0;  // ms since the epoch; the receiver drops it afterwards (0 in format 1)
  std::string session_id;     // request, release
  // request
  NodeOperation operation = NodeOperation::submit;
  std::string watch_hash;
  std::optional<WatchCommand> command;  // submit
  // reply
  std::uint64_t in_reply_to = 0;
  bool moved = false;  // the receiver does not hold the session
  NodeOutcome outcome = NodeOutcome::acknowledged;
  std::int64_t expires_at = 0;  // a pairing's session expiry
  std::optional<Acknowledgement> ack;
};

// The message as JSON text in its `format` (1: the shape of the previous release).
std::string node_message_text(const NodeMessage& m);
// Either format; a newer format than this one is refused.
Result<NodeMessage> parse_node_message(std::string_view text);

// What crosses Redis: the message's MAC (HMAC-SHA256 of its text, 64 hex digits), a space, the
// message's text. Unsealed, a message of the previous release starts with its "{".
inline constexpr std::size_t kNodeMacLength = 64;
std::string node_envelope(std::string_view message_text, std::string_view mac);
struct NodeEnvelope {
  std::string_view message;
  std::string_view mac;  // empty: a format 1 message, which came unsealed
};
// Views into `text`, which must outlive them.
Result<NodeEnvelope> open_node_envelope(std::string_view text);

}  // namespace cuevane::relay
