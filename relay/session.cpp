#include "relay/session.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "relay/secure_random.h"
#include "relay/session_store.h"

namespace cuevane::relay {
namespace net = boost::asio;

Session::Session(net::io_context& io, const RelayConfig& config, SessionStore& store, std::string id,
                 std::string pairing_code, std::string resume_token)
    : config_(config),
      store_(store),
      strand_(net::make_strand(io)),
      id_(std::move(id)),
      pairing_code_(std::move(pairing_code)),
      resume_token_(std::move(resume_token)),
      resume_hash_(secret_hash(resume_token_)),
      code_timer_(strand_),
      life_timer_(strand_),
      resume_timer_(strand_) {}

Session::Session(net::io_context& io, const RelayConfig& config, SessionStore& store, const SessionState& state)
    : config_(config),
      store_(store),
      strand_(net::make_strand(io)),
      id_(state.id),
      pairing_code_(state.pairing_code),
      resume_hash_(state.resume_hash),
      pairing_code_expires_at_(state.pairing_code_expires_at),
      expires_at_(state.expires_at),
      watch_hash_(state.watch_hash),
      paired_(!state.watch_hash.empty() || state.pairing_code.empty()),
      code_timer_(strand_),
      life_timer_(strand_),
      resume_timer_(strand_) {}

SessionInfo Session::info() const {
  return SessionInfo{.session_id = id_,
                     .resume_token = resume_token_,
                     .pairing_code = pairing_code_,
                     .pairing_code_expires_at = pairing_code_expires_at_,
                     .expires_at = expires_at_,
                     .watch_paired = !watch_hash_.empty(),
                     .public_url = config_.public_url};
}

SessionState Session::state() const {
  return SessionState{.id = id_,
                      .pairing_code = paired_ ? std::string() : pairing_code_,
                      .resume_hash = resume_hash_,
                      .watch_hash = watch_hash_,
                      .pairing_code_expires_at = pairing_code_expires_at_,
                      .expires_at = expires_at_};
}

void Session::adopt() {
  net::post(strand_, [self = shared_from_this()] {
    if (self->ended_) return;
    auto now = unix_millis_now();
    if (!self->paired_) {
      self->arm(self->code_timer_,
                std::chrono::milliseconds(std::max<std::int64_t>(0, self->pairing_code_expires_at_ - now)),
                std::string(end_reason::kPairingCodeExpired));
    }
    self->arm(self->life_timer_, std::chrono::milliseconds(std::max<std::int64_t>(0, self->expires_at_ - now)),
              std::string(end_reason::kExpired));
  });
}

void Session::arm(net::steady_timer& timer, Clock::duration after, std::string reason) {
  timer.expires_after(after);
  timer.async_wait([self = shared_from_this(), reason = std::move(reason)](boost::system::error_code ec) {
    if (!ec) self->end_now(reason);
  });
}

void Session::start(std::shared_ptr<DesktopLink> link) {
  net::post(strand_, [self = shared_from_this(), link = std::move(link)]() mutable {
    if (self->ended_) return;
    auto now = unix_millis_now();
    self->pairing_code_expires_at_ = now + self->config_.pairing_code_ttl.count();
    self->expires_at_ = now + self->config_.session_ttl.count();
    self->link_ = std::move(link);
    self->link_->send(make_session_created(self->info()));
    self->arm(self->code_timer_, self->config_.pairing_code_ttl, std::string(end_reason::kPairingCodeExpired));
    self->arm(self->life_timer_, self->config_.session_ttl, std::string(end_reason::kExpired));
  });
}

void Session::resume(std::shared_ptr<DesktopLink> link, std::string token, std::function<void(bool)> done) {
  net::post(strand_, [self = shared_from_this(), link = std::move(link), token = std::move(token),
                      done = std::move(done)]() mutable {
    if (self->ended_ || !constant_time_equal(secret_hash(token), self->resume_hash_)) return done(false);
    if (self->link_ && self->link_ != link) {
      self->link_->release(self.get(), make_session_ended(self->id_, end_reason::kResumedElsewhere));
    }
    self->link_ = std::move(link);
    self->resume_timer_.cancel();
    self->store_.session_changed(self->state(), true);
    done(true);
    if (self->paired_) self->link_->watch_paired(self.get());
    auto info = self->info();
    // A code used up without a watch pairing (claimed on another node, whose pairing never
    // came) is told as neither open nor paired.
    if (self->paired_) info.pairing_code.clear();
    self->link_->send(make_session_resumed(info));
    // Commands that arrived while the desktop was away are still waiting for an answer.
    for (const auto& [id, p] : self->pending_) self->send_command(p);
  });
}

void Session::detach(const DesktopLink* link) {
  net::post(strand_, [self = shared_from_this(), link] {
    if (self->ended_ || self->link_.get() != link) return;
    self->link_.reset();
    self->store_.session_changed(self->state(), false);
    // With no desktop and no watch a session serves no one, and it still counts against its
    // creator's address: it waits only briefly.
    auto wait = self->paired_ ? self->config_.resume_window
                              : std::min(self->config_.resume_window, self->config_.unpaired_resume_window);
    self->arm(self->resume_timer_, wait, std::string(end_reason::kDesktopGone));
  });
}

void Session::pair_watch(std::string watch_secret, std::function<void(CommandOutcome)> done) {
  pair_watch_hashed(secret_hash(watch_secret), std::move(done));
}

void Session::pair_watch_hashed(std::string watch_hash, std::function<void(CommandOutcome)> done) {
  net::post(strand_, [self = shared_from_this(), hash = std::move(watch_hash), done = std::move(done)]() mutable {
    using Kind = CommandOutcome::Kind;
    if (self->ended_ || self->paired_) return done(CommandOutcome{Kind::invalid_token, {}, 0});
    self->paired_ = true;
    self->watch_hash_ = std::move(hash);
    self->code_timer_.cancel();
    self->store_.session_changed(self->state(), self->link_ != nullptr);
    done(CommandOutcome{Kind::acknowledged, {}, self->expires_at_});
    if (self->link_) {
      self->link_->watch_paired(self.get());
      self->link_->send(make_watch_paired(self->id_, unix_millis_now()));
    }
  });
}

bool Session::watch_matches(std::string_view hash) const {
  return !watch_hash_.empty() && constant_time_equal(hash, watch_hash_);
}

void Session::send_command(const Pending& p) {
  if (link_) link_->send(make_command(id_, p.command, p.received_at));
}

void Session::submit(std::string watch_secret, WatchCommand command, std::function<void(CommandOutcome)> done) {
  submit_hashed(secret_hash(watch_secret), std::move(command), std::move(done));
}

void Session::submit_hashed(std::string watch_hash, WatchCommand command, std::function<void(CommandOutcome)> done,
                            std::int64_t deadline) {
  net::post(strand_, [self = shared_from_this(), secret = std::move(watch_hash), command = std::move(command),
                      done = std::move(done), deadline]() mutable {
    using Kind = CommandOutcome::Kind;
    if (self->ended_ || !self->watch_matches(secret)) return done(CommandOutcome{Kind::invalid_token, {}, 0});
    // A repeat (the watch never got the answer) is answered as before and not run again.
    if (const auto* ack = self->answers_.find(command)) return done(CommandOutcome{Kind::acknowledged, *ack, 0});
    if (auto waiting = self->pending_.find(command.command_id); waiting != self->pending_.end()) {
      if (waiting->second.command.command != command.command) return done(CommandOutcome{Kind::duplicate, {}, 0});
      // A repeat of a command still waiting takes the wait over: the request before it is most
      // likely on a connection that is gone.
      auto before = std::exchange(waiting->second.done, std::move(done));
      return before(CommandOutcome{Kind::duplicate, {}, 0});
    }
    if (self->pending_.size() >= self->config_.max_pending_commands) {
      return done(CommandOutcome{Kind::too_many_pending, {}, 0});
    }
    std::string id = command.command_id;
    auto now = unix_millis_now();
    auto wait = self->config_.command_timeout;
    if (deadline != 0) wait = std::clamp(std::chrono::milliseconds(deadline - now), Millis{0}, wait);
    Pending p{std::move(command), now, std::move(done), std::make_unique<net::steady_timer>(self->strand_, wait)};
    p.timer->async_wait([self, id](boost::system::error_code ec) {
      if (ec) return;
      auto it = self->pending_.find(id);
      if (it == self->pending_.end()) return;
      auto finish = std::move(it->second.done);
      self->answers_.timed_out(it->second.command);
      self->pending_.erase(it);
      finish(CommandOutcome{Kind::timeout, {}, 0});
    });
    auto [it, inserted] = self->pending_.emplace(id, std::move(p));
    self->send_command(it->second);
  });
}

void Session::acknowledge(const DesktopLink* from, Acknowledgement ack) {
  net::post(strand_, [self = shared_from_this(), from, ack = std::move(ack)]() mutable {
    if (self->ended_ || self->link_.get() != from) return;
    auto it = self->pending_.find(ack.command_id);
    if (it == self->pending_.end()) {
      // Late (the watch already got its timeout) or never sent: the desktop should know. A late
      // answer still tells a repeat of the command what happened.
      self->answers_.answered_late(ack);
      self->link_->send(make_error(error_code::kUnknownCommand,
                                   "No command with this commandId is waiting for an acknowledgement.", {},
                                   ack.command_id));
      return;
    }
    auto finish = std::move(it->second.done);
    it->second.timer->cancel();
    self->answers_.answered(it->second.command, ack);
    self->pending_.erase(it);
    finish(CommandOutcome{CommandOutcome::Kind::acknowledged, std::move(ack), 0});
  });
}

void Session::leave(std::string watch_secret, std::function<void(CommandOutcome)> done) {
  leave_hashed(secret_hash(watch_secret), std::move(done));
}

void Session::leave_hashed(std::string watch_hash, std::function<void(CommandOutcome)> done) {
  net::post(strand_, [self = shared_from_this(), hash = std::move(watch_hash), done = std::move(done)] {
    using Kind = CommandOutcome::Kind;
    if (self->ended_ || !self->watch_matches(hash)) return done(CommandOutcome{Kind::invalid_token, {}, 0});
    done(CommandOutcome{Kind::acknowledged, {}, 0});
    self->end_now(end_reason::kWatchLeft);
  });
}

void Session::end(std::string reason, std::function<void()> after) {
  net::post(strand_, [self = shared_from_this(), reason = std::move(reason), after = std::move(after)] {
    self->end_now(reason);
    if (after) after();
  });
}

void Session::let_go() {
  net::post(strand_, [self = shared_from_this()] { self->end_now(end_reason::kResumedElsewhere, false); });
}

void Session::evict(std::function<void(bool)> done) {
  net::post(strand_, [self = shared_from_this(), done = std::move(done)] {
    if (self->ended_ || self->paired_) return done(false);
    self->end_now(end_reason::kRelayFull);
    done(true);
  });
}

void Session::end_now(std::string_view reason, bool remove) {
  if (ended_) return;
  ended_ = true;
  watch_seat_->close();
  code_timer_.cancel();
  life_timer_.cancel();
  resume_timer_.cancel();
  if (remove) {
    store_.remove(id_);
  } else {
    store_.forget(id_);
  }
  auto pending = std::move(pending_);
  pending_.clear();
  // Commands still waiting here when another node took over may or may not have reached the
  // desktop: they time out rather than run again.
  auto kind = remove ? CommandOutcome::Kind::session_ended : CommandOutcome::Kind::timeout;
  for (auto& [id, p] : pending) {
    p.timer->cancel();
    p.done(CommandOutcome{kind, {}, 0});
  }
  if (link_) {
    link_->release(this, make_session_ended(id_, reason));
    link_.reset();
  }
}

}  // namespace cuevane::relay
