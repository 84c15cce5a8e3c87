// What the relay keeps in Redis when nodes share it: key names, and the Lua scripts that read and
// change them, each in one step. docs/relay-protocol.md ("Running several nodes") has the table.
// No live pairing code appears in clear: codes are named by their keyed hash (ClusterKeys) and
// sealed in the session's record. With legacy nodes (a rolling upgrade from the release that kept
// codes in clear), the clear names are written and read too, as that release expects.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

// Reserves the code (unique among live codes) and writes the session's record.
// KEYS: code, session[, legacy clear code]. ARGV: id, node, resume hash, code name, sealed code,
// legacy clear code, code expiry, session expiry, code lifetime (ms). 1 when made, 0 on a clash.
extern const RedisScript kCreate;
// One pairing attempt in one step: within the failed-attempt budgets, take the code out of
// circulation; a wrong code is counted, a code lost with Redis's data is not.
// KEYS: code, address attempts, all attempts, epoch, recovering[, legacy clear code]. ARGV: now,
// window, per-address budget, global budget, a unique failure member.
// {"wait", ms} | {"claimed", id, node, sealing node} | {"wrong"}, or {"lost"} for a wrong code
// while the data may still be coming back (counted all the same).
extern const RedisScript kClaim;
// Where a session is held. KEYS: session, epoch, recovering.
// {"held", node, sealing node} | {"lost"} | nil.
extern const RedisScript kLocate;
// Only the node holding a session deletes it, with its code. KEYS: session. ARGV: node, id.
// (The scripts name codes and records by the prefixes above.)
extern const RedisScript kRemove;
// The holder's update after a pairing or when its desktop comes or goes. KEYS: session. ARGV:
// node, watch hash, "1" when the code is used up, session expiry, lifetime while the desktop is
// away ("" while it is here). 1 done, 0 another node holds it, -1 the record is missing.
extern const RedisScript kChanged;
// A desktop with the right resume token moves the session to this node. KEYS: session, epoch,
// recovering. ARGV: node, resume hash. {node, resume, watch, sealed code, code expiry,
// session expiry, sealing node, legacy clear code} | {"lost"} | nil.
extern const RedisScript kTake;
// The holder writes a session back after Redis lost it; its code comes back only with a lost
// record, so a used code never returns. KEYS: session, code[, legacy clear code]. ARGV: node,
// resume hash, watch hash, code name, sealed code, legacy clear code, code expiry, session
// expiry, id, now, lifetime while the desktop is away ("" while it is here).
extern const RedisScript kWriteBack;
// Which of the sessions in KEYS are missing (their 1-based positions).
extern const RedisScript kMissing;
// The epoch, set to now when there is none; when it is not the one this node saw last, Redis
// lost its data and the recovery window starts. KEYS: epoch, recovering. ARGV: now, the epoch
// this node saw last ("" at its first look), recovery window.
extern const RedisScript kEpoch;

}  // namespace cuevane::relay::redis_schema
