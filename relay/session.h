// One relay session: a desktop, at most one watch, and the watch's unanswered commands.
// Every operation posts to the session's strand, so a session's state is only ever touched
// there; callbacks given to it run on that strand too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "protocol/relay.h"
#include "protocol/relay_nodes.h"
#include "relay/answer_record.h"
#include "relay/config.h"
#include "relay/desktop_link.h"

namespace cuevane::relay {

class SessionStore;

// How many answered (or timed-out) commands a session remembers for repeats: far more than a
// watch sends while one answer is being looked for again.
inline constexpr std::size_t kRememberedAnswers = 8;

// How a watch request ended. For pairing and leaving, `acknowledged` means it worked and
// `invalid_token` that it was refused; `unavailable` means the shared store could not be reached
// and nothing happened; `timeout` that no answer came in time (it may or may not have happened).
// The same words travel between nodes.
struct CommandOutcome {
  using Kind = NodeOutcome;
  Kind kind = Kind::acknowledged;
  Acknowledgement ack;
  std::int64_t expires_at = 0;  // pairing: the session's expiry (ms since the epoch)
};

// What another relay node needs to carry a session on. Secrets appear only as hashes.
struct SessionState {
  std::string id;
  std::string pairing_code;  // empty once a watch paired
  std::string resume_hash;
  std::string watch_hash;  // empty until a watch paired
  std::int64_t pairing_code_expires_at = 0;
  std::int64_t expires_at = 0;
};

// Which connection a paired watch keeps alive: the latest to carry one of its requests. While
// its session lives, that connection is never closed to make room for a newcomer. Thread-safe.
class WatchSeat {
 public:
  void take(std::uint64_t connection) {
    auto held = holder_.load();
    while (held != kEnded && !holder_.compare_exchange_weak(held, connection)) {
    }
  }
  bool held_by(std::uint64_t connection) const { return connection != kEnded && holder_.load() == connection; }
  void close() { holder_.store(kEnded); }  // the session ended: no connection holds it again

 private:
  static constexpr std::uint64_t kEnded = ~std::uint64_t{0};
  std::atomic<std::uint64_t> holder_{0};
};

// What a watch request needs of a session, wherever it lives: a `Session` on this node, or a
// light handle that forwards to the node holding it (nothing but an id and an address).
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;

  virtual const std::string& id() const = 0;
  // Binds the watch whose token carries `watch_secret`. `done` gets `acknowledged` with the
  // session's expiry (ms since the epoch), or `invalid_token` when the session ended or a watch
  // paired meanwhile.
  virtual void pair_watch(std::string watch_secret, std::function<void(CommandOutcome)> done) = 0;
  virtual void submit(std::string watch_secret, WatchCommand command, std::function<void(CommandOutcome)> done) = 0;
  virtual void leave(std::string watch_secret, std::function<void(CommandOutcome)> done) = 0;
  // The seat of the paired watch's kept-alive connection (shared, so a connection holding it does
  // not keep an ended session alive). Thread-safe.
  virtual std::shared_ptr<WatchSeat> watch_seat() const = 0;
};

class Session final : public SessionHandle, public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  Session(boost::asio::io_context& io, const RelayConfig& config, SessionStore& store, std::string id,
          std::string pairing_code, std::string resume_token);
  // A session taken over from another node; it waits for `resume` from its desktop.
  Session(boost::asio::io_context& io, const RelayConfig& config, SessionStore& store, const SessionState& state);

  const std::string& id() const override { return id_; }
  const std::string& resume_hash() const { return resume_hash_; }
  // Current state (read on the session's strand, or before start).
  SessionState state() const;
  // Starts the clocks of a session taken over from another node.
  void adopt();

  // Sends session_created to `link` and starts the code and session clocks.
  void start(std::shared_ptr<DesktopLink> link);
  // Moves the session to `link` if `token` is its resume token; `done(false)` otherwise.
  void resume(std::shared_ptr<DesktopLink> link, std::string token, std::function<void(bool)> done);
  // The desktop's connection went away; the session waits the resume window for it.
  void detach(const DesktopLink* link);
  void pair_watch(std::string watch_secret, std::function<void(CommandOutcome)> done) override;
  void submit(std::string watch_secret, WatchCommand command, std::function<void(CommandOutcome)> done) override;
  void leave(std::string watch_secret, std::function<void(CommandOutcome)> done) override;
  // The same with the secret already hashed (requests forwarded from another node). A forwarded
  // command waits no longer than the asking node does: until `deadline` (ms since the epoch).
  void pair_watch_hashed(std::string watch_hash, std::function<void(CommandOutcome)> done);
  void submit_hashed(std::string watch_hash, WatchCommand command, std::function<void(CommandOutcome)> done,
                     std::int64_t deadline = 0);
  void leave_hashed(std::string watch_hash, std::function<void(CommandOutcome)> done);
  void acknowledge(const DesktopLink* from, Acknowledgement ack);
  // Ends the session for everyone; `after` (optional) runs once the desktop was told.
  void end(std::string reason, std::function<void()> after = {});
  // Another node took the session over: drop it here without removing it from the store; the
  // desktop connection still here (if any) hears `resumed_elsewhere`, waiting commands time out.
  void let_go();
  // Ends the session to make room for a newcomer (`relay_full`), unless a watch paired with it
  // meanwhile; `done(true)` once ended (the desktop was told), `done(false)` otherwise.
  void evict(std::function<void(bool)> done);
  std::shared_ptr<WatchSeat> watch_seat() const override { return watch_seat_; }

 private:
  struct Pending {
    WatchCommand command;
    std::int64_t received_at = 0;
    std::function<void(CommandOutcome)> done;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };

  // What the desktop is told of the session (read on the strand).
  SessionInfo info() const;
  void end_now(std::string_view reason, bool remove = true);
  void send_command(const Pending& p);
  bool watch_matches(std::string_view hash) const;
  void arm(boost::asio::steady_timer& timer, Clock::duration after, std::string reason);

  const RelayConfig& config_;
  SessionStore& store_;
  Strand strand_;
  const std::string id_;
  const std::string pairing_code_;
  const std::string resume_token_;  // empty for a session taken over from another node
  const std::string resume_hash_;
  std::int64_t pairing_code_expires_at_ = 0;
  std::int64_t expires_at_ = 0;

  std::shared_ptr<DesktopLink> link_;
  std::string watch_hash_;
  bool paired_ = false;
  bool ended_ = false;
  std::map<std::string, Pending> pending_;
  const std::shared_ptr<WatchSeat> watch_seat_ = std::make_shared<WatchSeat>();
  AnswerRecord answers_{kRememberedAnswers};
  boost::asio::steady_timer code_timer_;
  boost::asio::steady_timer life_timer_;
  boost::asio::steady_timer resume_timer_;
};

}  // namespace cuevane::relay
