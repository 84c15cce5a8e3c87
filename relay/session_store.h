// Where live sessions and their pairing codes are kept: in memory (one node), or shared by
// several nodes through Redis. Every operation is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cuevane::relay {

class Session;
struct SessionState;

// A shared store that cannot be reached right now; the watch gets 503, the desktop an error.
class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Factory = std::function<std::shared_ptr<Session>(const std::string& id, const std::string& code)>;

  virtual ~SessionStore() = default;

  // Registers a session made by `make` under a fresh random id and a pairing code unique among
  // live codes, valid until `code_expires`. None when the store is full.
  virtual std::shared_ptr<Session> create(const Factory& make, Clock::time_point code_expires) = 0;
  // The session for a watch request; with a shared store it may answer through another node.
  virtual std::shared_ptr<Session> find(std::string_view id) = 0;
  // The session a desktop resumes with `resume_token`, brought to this node if it is elsewhere.
  virtual std::shared_ptr<Session> find_for_resume(std::string_view id, std::string_view /*resume_token*/) {
    return find(id);
  }
  // Takes a live code out of circulation (codes are single use) and yields its session; none
  // for an unknown or expired code.
  virtual std::shared_ptr<Session> claim_code(std::string_view code, Clock::time_point now) = 0;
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
