#include "relay/session.h"

#include <boost/asio/post.hpp>

#include "relay/secure_random.h"
#include "relay/session_store.h"

namespace cuevane::relay {
namespace net = boost::asio;
using ojson = nlohmann::ordered_json;

namespace {
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
}  // namespace

Session::Session(net::io_context& io, const RelayConfig& config, SessionStore& store, std::string id,
                 std::string pairing_code, std::string resume_token)
    : config_(config),
      store_(store),
      strand_(net::make_strand(io)),
      id_(std::move(id)),
      pairing_code_(std::move(pairing_code)),
      resume_token_(std::move(resume_token)),
      code_timer_(strand_),
      life_timer_(strand_),
      resume_timer_(strand_) {}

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
    ojson j;
    j["type"] = desktop_msg::kSessionCreated;
    j["sessionId"] = self->id_;
    j["resumeToken"] = self->resume_token_;
    j["pairingCode"] = self->pairing_code_;
    j["pairingCodeExpiresAt"] = self->pairing_code_expires_at_;
    j["expiresAt"] = self->expires_at_;
    self->link_->send(dump(j));
    self->arm(self->code_timer_, self->config_.pairing_code_ttl, std::string(end_reason::kPairingCodeExpired));
    self->arm(self->life_timer_, self->config_.session_ttl, std::string(end_reason::kExpired));
  });
}

void Session::resume(std::shared_ptr<DesktopLink> link, std::string token, std::function<void(bool)> done) {
  net::post(strand_, [self = shared_from_this(), link = std::move(link), token = std::move(token),
                      done = std::move(done)]() mutable {
    if (self->ended_ || !constant_time_equal(token, self->resume_token_)) return done(false);
    if (self->link_ && self->link_ != link) {
      ojson j;
      j["type"] = desktop_msg::kSessionEnded;
      j["sessionId"] = self->id_;
      j["reason"] = end_reason::kResumedElsewhere;
      self->link_->release(self.get(), dump(j));
    }
    self->link_ = std::move(link);
    self->resume_timer_.cancel();
    done(true);
    ojson j;
    j["type"] = desktop_msg::kSessionResumed;
    j["sessionId"] = self->id_;
    if (!self->paired_) {
      j["pairingCode"] = self->pairing_code_;
      j["pairingCodeExpiresAt"] = self->pairing_code_expires_at_;
    }
    j["expiresAt"] = self->expires_at_;
    j["watchPaired"] = !self->watch_secret_.empty();
    self->link_->send(dump(j));
    // Commands that arrived while the desktop was away are still waiting for an answer.
    for (const auto& [id, p] : self->pending_) self->send_command(p);
  });
}

void Session::detach(const DesktopLink* link) {
  net::post(strand_, [self = shared_from_this(), link] {
    if (self->ended_ || self->link_.get() != link) return;
    self->link_.reset();
    self->arm(self->resume_timer_, self->config_.resume_window, std::string(end_reason::kDesktopGone));
  });
}

void Session::pair_watch(std::string watch_secret, std::function<void(bool, std::int64_t)> done) {
  net::post(strand_, [self = shared_from_this(), secret = std::move(watch_secret), done = std::move(done)]() mutable {
    if (self->ended_ || self->paired_) return done(false, 0);
    self->paired_ = true;
    self->watch_secret_ = std::move(secret);
    self->code_timer_.cancel();
    done(true, self->expires_at_);
    if (self->link_) {
      ojson j;
      j["type"] = desktop_msg::kWatchPaired;
      j["sessionId"] = self->id_;
      j["pairedAt"] = unix_millis_now();
      self->link_->send(dump(j));
    }
  });
}

bool Session::watch_matches(std::string_view secret) const {
  return !watch_secret_.empty() && constant_time_equal(secret, watch_secret_);
}

void Session::send_command(const Pending& p) {
  if (!link_) return;
  ojson j;
  j["type"] = desktop_msg::kCommand;
  j["sessionId"] = id_;
  j.update(command_to_json(p.command));
  j["receivedAt"] = p.received_at;
  link_->send(dump(j));
}

void Session::submit(std::string watch_secret, WatchCommand command, std::function<void(CommandOutcome)> done) {
  net::post(strand_, [self = shared_from_this(), secret = std::move(watch_secret), command = std::move(command),
                      done = std::move(done)]() mutable {
    using Kind = CommandOutcome::Kind;
    if (self->ended_ || !self->watch_matches(secret)) return done(CommandOutcome{Kind::invalid_token, {}});
    if (self->pending_.count(command.command_id) != 0) return done(CommandOutcome{Kind::duplicate, {}});
    if (self->pending_.size() >= self->config_.max_pending_commands) {
      return done(CommandOutcome{Kind::too_many_pending, {}});
    }
    std::string id = command.command_id;
    Pending p{std::move(command), unix_millis_now(), std::move(done),
              std::make_unique<net::steady_timer>(self->strand_, self->config_.command_timeout)};
    p.timer->async_wait([self, id](boost::system::error_code ec) {
      if (ec) return;
      auto it = self->pending_.find(id);
      if (it == self->pending_.end()) return;
      auto finish = std::move(it->second.done);
      self->pending_.erase(it);
      finish(CommandOutcome{Kind::timeout, {}});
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
      // Late (the watch already got its timeout) or never sent: the desktop should know.
      ojson j;
      j["type"] = desktop_msg::kError;
      j["code"] = "unknown_command";
      j["message"] = "No command with this commandId is waiting for an acknowledgement.";
      j["commandId"] = ack.command_id;
      self->link_->send(dump(j));
      return;
    }
    auto finish = std::move(it->second.done);
    it->second.timer->cancel();
    self->pending_.erase(it);
    finish(CommandOutcome{CommandOutcome::Kind::acknowledged, std::move(ack)});
  });
}

void Session::leave(std::string watch_secret, std::function<void(bool)> done) {
  net::post(strand_, [self = shared_from_this(), secret = std::move(watch_secret), done = std::move(done)] {
    if (self->ended_ || !self->watch_matches(secret)) return done(false);
    done(true);
    self->end_now(end_reason::kWatchLeft);
  });
}

void Session::end(std::string reason, std::function<void()> after) {
  net::post(strand_, [self = shared_from_this(), reason = std::move(reason), after = std::move(after)] {
    self->end_now(reason);
    if (after) after();
  });
}

void Session::end_now(std::string_view reason) {
  if (ended_) return;
  ended_ = true;
  code_timer_.cancel();
  life_timer_.cancel();
  resume_timer_.cancel();
  store_.remove(id_);
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) {
    p.timer->cancel();
    p.done(CommandOutcome{CommandOutcome::Kind::session_ended, {}});
  }
  if (link_) {
    ojson j;
    j["type"] = desktop_msg::kSessionEnded;
    j["sessionId"] = id_;
    j["reason"] = reason;
    link_->release(this, dump(j));
    link_.reset();
  }
}

}  // namespace cuevane::relay
