// What the relay keeps in Redis when nodes share it: key names, and the Lua scripts that read and
// change them, each in one step. docs/relay-protocol.md ("Running several nodes") has the table.
// No live pairing code appears in clear: codes are named by their keyed hash (ClusterKeys) and
// sealed in the session's record. With legacy nodes (a rolling upgrade from the release that kept
// codes in clear), the clear names are written and read too, as that release expects.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/redis_client.h"

namespace cuevane::relay::redis_schema {

std::string session_key(std::string_view id);
std::string code_key(std::string_view name);  // the code's keyed hash, or in clear for legacy nodes
std::string attempts_key(std::string_view address);
std::string node_channel(std::string_view node);
inline constexpr std::string_view kSessionPrefix = "cuevane:session:";
inline constexpr std::string_view kCodePrefix = "cuevane:code:";
inline constexpr std::string_view kGlobalAttemptsKey = "cuevane:attempts";
// When the data in Redis began (ms since the epoch), set by the first node to miss it: a change
// means Redis lost everything (FLUSHALL, a failover to an empty replica, a restart).
inline constexpr std::string_view kEpochKey = "cuevane:epoch";
// Set, for the recovery window, by the first node that sees the epoch gone or changed. While the
// epoch is missing or this is set, a session or code that is missing may be one a node has yet to
// write back: it is answered "try again", never "gone". Every node looks at the epoch every
// second and writes back well within the window.
inline constexpr std::string_view kRecoveringKey = "cuevane:recovering";
inline constexpr std::chrono::milliseconds kRecoveryWindow{5000};

// Each script's ARGV by name; argv() lists them in the order the script reads them. Times are ms
// since the epoch, lifetimes ms; an empty legacy clear code writes none.

// Reserves the code (unique among live codes) and writes the session's record.
// KEYS: code, session[, legacy clear code]. 1 when made, 0 on a clash.
extern const RedisScript kCreate;
struct CreateArgs {
  std::string id;
  std::string node;
  std::string resume_hash;
  std::string code_id;  // the code's keyed hash
  std::string sealed_code;
  std::string legacy_code;
  std::int64_t code_expires_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t code_ttl = 0;
  std::vector<std::string> argv() const;
};
// One pairing attempt in one step: within the failed-attempt budgets, take the code out of
// circulation; a wrong code is counted, a code lost with Redis's data is not.
// KEYS: code, address attempts, all attempts, epoch, recovering[, legacy clear code].
// {"wait", ms} | {"claimed", id, node, sealing node} | {"wrong"}, or {"lost"} for a wrong code
// while the data may still be coming back (counted all the same).
extern const RedisScript kClaim;
struct ClaimArgs {
  std::int64_t now = 0;
  std::int64_t window = 0;  // ms
  std::int64_t per_address = 0;
  std::int64_t global = 0;
  std::string failure_member;  // unique, so two failures in one millisecond count twice
  std::vector<std::string> argv() const;
};
// Where a session is held. KEYS: session, epoch, recovering.
// {"held", node, sealing node} | {"lost"} | nil.
extern const RedisScript kLocate;
// Only the node holding a session deletes it, with its code. KEYS: session.
// (The scripts name codes and records by the prefixes above.)
extern const RedisScript kRemove;
struct RemoveArgs {
  std::string node;
  std::string id;
  std::vector<std::string> argv() const;
};
// The holder's update after a pairing or when its desktop comes or goes. KEYS: session.
// 1 done, 0 another node holds it, -1 the record is missing.
extern const RedisScript kChanged;
struct ChangedArgs {
  std::string node;
  std::string watch_hash;
  bool code_used = false;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> away_ttl;  // the record's lifetime while the desktop is away
  std::vector<std::string> argv() const;
};
// A desktop with the right resume token moves the session to this node. KEYS: session, epoch,
// recovering. The record (TakenRecord) | {"lost"} | nil.
extern const RedisScript kTake;
struct TakeArgs {
  std::string node;
  std::string resume_hash;
  std::vector<std::string> argv() const;
};
// kTake's reply, by name.
struct TakenRecord {
  std::string node;
  std::string resume_hash;
  std::string watch_hash;
  std::string sealed_code;  // from a node of this release
  std::int64_t code_expires_at = 0;
  std::int64_t expires_at = 0;
  std::string sealing_node;
  std::string legacy_code;  // in clear, from a node of the previous release
  // None unless the reply is a whole record ({"lost"} is not).
  static std::optional<TakenRecord> read(const RedisReply& reply);
};
// The holder writes a session back after Redis lost it; its code comes back only with a lost
// record, so a used code never returns. KEYS: session, code[, legacy clear code].
extern const RedisScript kWriteBack;
struct WriteBackArgs {
  std::string node;
  std::string resume_hash;
  std::string watch_hash;
  std::string code_id;  // empty once the code is used
  std::string sealed_code;
  std::string legacy_code;
  std::int64_t code_expires_at = 0;
  std::int64_t expires_at = 0;
  std::string id;
  std::int64_t now = 0;
  std::optional<std::int64_t> away_ttl;  // the record's lifetime while the desktop is away
  std::vector<std::string> argv() const;
};
// Which of the sessions in KEYS are missing (their 1-based positions).
extern const RedisScript kMissing;
// The epoch, set to now when there is none; when it is not the one this node saw last, Redis
// lost its data and the recovery window starts. KEYS: epoch, recovering.
extern const RedisScript kEpoch;
struct EpochArgs {
  std::int64_t now = 0;
  std::string last_seen;  // "" at this node's first look
  std::int64_t recovery_window = 0;
  std::vector<std::string> argv() const;
};

}  // namespace cuevane::relay::redis_schema
