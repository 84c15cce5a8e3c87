// Where live sessions and their pairing codes are kept: in memory (one node), or shared by
// several nodes through Redis. Every operation is thread-safe. The steps that may need Redis
// answer through a callback, which runs on any thread (at once for the in-memory store), so no
// caller ever waits for Redis.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cuevane::relay {

class AttemptLimiter;
class Session;
class SessionHandle;
struct SessionState;

// Random bytes in a session id (base64url): 128 bits, so ids never clash, not even across nodes.
inline constexpr std::size_t kSessionIdBytes = 16;

// How a step that needed the shared store ended.
enum class StoreStatus {
  done,         // it happened, or was refused for a reason of its own
  full,         // a new session was refused: no room for it (or, rarely, no free pairing code)
  unavailable,  // the store could not be reached and nothing happened: ask again shortly
  unknown,      // it was handed on and no answer came: it may or may not have happened
};

// A pairing attempt: the code's session, or why there is none.
struct Claim {
  enum class Kind { claimed, wrong_code, too_many_attempts, unavailable, unknown };
  Kind kind = Kind::wrong_code;
  std::shared_ptr<SessionHandle> session;    // claimed
  std::chrono::milliseconds retry_after{0};  // too_many_attempts
};

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Factory = std::function<std::shared_ptr<Session>(const std::string& id, const std::string& code)>;
  // The session, or none: `full` from create; `done` from a resume when there is no such session.
  using Found = std::function<void(StoreStatus, std::shared_ptr<Session>)>;

  virtual ~SessionStore() = default;

  // Registers a session made by `make` under a fresh random id and a pairing code unique among
  // live codes, valid until `code_expires`.
  virtual void create(const Factory& make, Clock::time_point code_expires, Found done) = 0;
  // The session for a watch request; with a shared store it may answer through another node.
  virtual std::shared_ptr<SessionHandle> find(std::string_view id) = 0;
  // The session a desktop resumes with `resume_token`, brought to this node if it is elsewhere.
  virtual void find_for_resume(const std::string& id, const std::string& resume_token, Found done) = 0;
  // A watch from `address` tries `code`: within `limiter`'s budgets, the code is taken out of
  // circulation (codes are single use) and a wrong one counts as a failure, in one step, so
  // attempts racing on several threads or nodes never overspend the budgets.
  virtual void claim_code(const std::string& code, const std::string& address, AttemptLimiter& limiter,
                          std::function<void(Claim)> done) = 0;
  // Removes a session and any code still pointing at it.
  virtual void remove(std::string_view id) = 0;
  // Drops the session from this node only (another node took it over).
  virtual void forget(std::string_view id) { remove(id); }
  // The session paired a watch or its desktop came or went; called on the session's strand.
  virtual void session_changed(const SessionState& /*state*/, bool /*desktop_attached*/) {}
  // Shared with other nodes: a stopping node hands its sessions over instead of ending them.
  virtual bool shared() const { return false; }
  // The node is stopping: its desktops will resume elsewhere (shared stores only).
  virtual void hand_over() {}
  virtual std::size_t size() = 0;
  virtual std::vector<std::shared_ptr<Session>> all() = 0;
};

}  // namespace cuevane::relay
