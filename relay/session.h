// One relay session: a desktop, at most one watch, and the watch's unanswered commands.
// Every operation posts to the session's strand, so a session's state is only ever touched
// there; callbacks given to it run on that strand too.
#pragma once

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

#include "relay/config.h"
#include "relay/desktop_link.h"
#include "relay/protocol.h"

namespace cuevane::relay {

class SessionStore;

struct CommandOutcome {
  enum class Kind { acknowledged, timeout, session_ended, too_many_pending, duplicate, invalid_token };
  Kind kind = Kind::acknowledged;
  Acknowledgement ack;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  Session(boost::asio::io_context& io, const RelayConfig& config, SessionStore& store, std::string id,
          std::string pairing_code, std::string resume_token);

  const std::string& id() const { return id_; }

  // Sends session_created to `link` and starts the code and session clocks.
  void start(std::shared_ptr<DesktopLink> link);
  // Moves the session to `link` if `token` is its resume token; `done(false)` otherwise.
  void resume(std::shared_ptr<DesktopLink> link, std::string token, std::function<void(bool)> done);
  // The desktop's connection went away; the session waits the resume window for it.
  void detach(const DesktopLink* link);
  // Binds the watch whose token carries `watch_secret`; false when the session ended meanwhile.
  // `done` gets the session's expiry (ms since the epoch) on success.
  void pair_watch(std::string watch_secret, std::function<void(bool, std::int64_t expires_at)> done);
  void submit(std::string watch_secret, WatchCommand command, std::function<void(CommandOutcome)> done);
  void leave(std::string watch_secret, std::function<void(bool)> done);
  void acknowledge(const DesktopLink* from, Acknowledgement ack);
  // Ends the session for everyone; `after` (optional) runs once the desktop was told.
  void end(std::string reason, std::function<void()> after = {});

 private:
  struct Pending {
    WatchCommand command;
    std::int64_t received_at = 0;
    std::function<void(CommandOutcome)> done;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };

  void end_now(std::string_view reason);
  void send_command(const Pending& p);
  bool watch_matches(std::string_view secret) const;
  void arm(boost::asio::steady_timer& timer, Clock::duration after, std::string reason);

  const RelayConfig& config_;
  SessionStore& store_;
  Strand strand_;
  const std::string id_;
  const std::string pairing_code_;
  const std::string resume_token_;
  std::int64_t pairing_code_expires_at_ = 0;
  std::int64_t expires_at_ = 0;

  std::shared_ptr<DesktopLink> link_;
  std::string watch_secret_;
  bool paired_ = false;
  bool ended_ = false;
  std::map<std::string, Pending> pending_;
  boost::asio::steady_timer code_timer_;
  boost::asio::steady_timer life_timer_;
  boost::asio::steady_timer resume_timer_;
};

}  // namespace cuevane::relay
