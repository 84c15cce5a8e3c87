#include "hub/src/relay_transport.h"

#include <algorithm>

#include "common/utf8.h"
#include "hub/src/page_messages.h"
#include "hub/src/phone_remote.h"
#include "protocol/error_codes.h"
#include "protocol/messages.h"
#include "protocol/relay.h"

namespace cuevane::hub {

namespace msg = relay::desktop_msg;
namespace relay_status = protocol::relay_status;
namespace watch_status = protocol::watch_status;

namespace {

// The relay takes failure texts up to a limit; a longer one is cut at a character boundary
// rather than losing the whole acknowledgement.
std::optional<std::string> fit_message(const std::optional<std::string>& text) {
  if (!text) return text;
  return std::string(utf8_prefix(*text, relay::kAckMessageMaxBytes));
}

}  // namespace

Result<std::string> desktop_endpoint(const std::string& relay_url) {
  const auto scheme_end = relay_url.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : relay_url.substr(0, scheme_end);
  if (scheme != "ws" && scheme != "wss") {
    return Err{protocol::kRelayUrlInvalid, "The relay address must start with ws:// or wss://."};
  }
  if (std::any_of(relay_url.begin(), relay_url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
    return Err{protocol::kRelayUrlInvalid, "The relay address must not contain spaces or control characters."};
  }
  const auto host_start = scheme_end + 3;
  const auto path_start = relay_url.find('/', host_start);
  if (relay_url.find_first_of("?#", host_start) < path_start || host_start == relay_url.size() ||
      path_start == host_start) {
    return Err{protocol::kRelayUrlInvalid, "The relay address has no host."};
  }
  if (path_start == std::string::npos) return relay_url + std::string(relay::kDesktopPath);
  if (path_start == relay_url.size() - 1) return relay_url.substr(0, path_start) + std::string(relay::kDesktopPath);
  return relay_url;
}

RelayTransport::RelayTransport(TransportListener& listener, EventLoop& loop, RelayLink& link, RoutineLog& log,
                               std::string relay_url, RelayTiming timing)
    : listener_(listener),
      loop_(loop),
      link_(link),
      log_(log),
      relay_url_(std::move(relay_url)),
      timing_(timing),
      delay_(timing.retry_delay) {}

RelayTransport::~RelayTransport() {
  loop_.cancel(retry_timer_);
  loop_.cancel(stop_timer_);
  if (state_ != LinkState::down) link_.abort();
}

void RelayTransport::start() {
  if (stopping_) {
    // Asked back while closing: drop the old link now and begin afresh.
    link_.abort();
    state_ = LinkState::down;
    finish_stop();
  }
  running_ = true;
  want_session_ = true;
  if (state_ == LinkState::open) {
    if (session_) {
      retell();
    } else {
      report(status_, true);
      create_session();
    }
  } else if (state_ == LinkState::opening) {
    report(status_, true);
  } else {
    loop_.cancel(std::exchange(retry_timer_, 0));  // asked again: try now, not after the back-off
    failures_ = 0;
    delay_ = timing_.retry_delay;
    connect(relay_status::kConnecting);
  }
}

void RelayTransport::restart() {
  if (state_ != LinkState::down) link_.abort();
  if (stopping_) finish_stop();
  state_ = LinkState::down;
  loop_.cancel(std::exchange(retry_timer_, 0));
  running_ = true;
  failures_ = 0;
  delay_ = timing_.retry_delay;
  connect(relay_status::kConnecting);
}

void RelayTransport::stop() {
  running_ = false;
  want_session_ = false;
  loop_.cancel(std::exchange(retry_timer_, 0));
  if (session_ && state_ == LinkState::open) link_.send(relay::make_end_session());
  forget_session(session_.has_value());
  open_.clear();
  report(relay_status::kStopped);
  if (state_ == LinkState::closing) return;  // already on its way; transport_stopped follows
  if (state_ == LinkState::open) {
    stopping_ = true;
    state_ = LinkState::closing;
    stop_timer_ = loop_.after(timing_.close_bound, [this] {
      stop_timer_ = 0;
      link_.abort();
      finish_stop();
    });
    link_.close();
    return;
  }
  if (state_ == LinkState::opening) link_.abort();
  state_ = LinkState::down;
  finish_stop();
}

void RelayTransport::finish_stop() {
  loop_.cancel(std::exchange(stop_timer_, 0));
  stopping_ = false;
  state_ = LinkState::down;
  listener_.transport_stopped(Transport::relay);
}

void RelayTransport::new_session(bool force) {
  running_ = true;
  want_session_ = true;
  if (state_ != LinkState::open) {
    // Not connected: connect now (a session follows once connected), also after "failed".
    if (stopping_ || state_ == LinkState::down) {
      start();
    }
    return;
  }
  if (session_ && session_->watch_paired && !force) {
    // Only an explicit force cuts off a connected watch; the page still hears where it stands.
    retell();
    return;
  }
  create_session();
}

bool RelayTransport::end_session() {
  want_session_ = false;
  if (session_ && state_ == LinkState::open) link_.send(relay::make_end_session());
  if (session_) log_.write("relay session ended by the user");
  forget_session(true);
  return true;
}

void RelayTransport::acknowledge(const WatchCommand& command, const CommandOutcome& outcome) {
  const auto key = command.origin + '\n' + command.command_id;
  if (open_.erase(key) == 0) return;
  if (!session_ || session_->session_id != command.origin) {
    log_.write("dropped the answer to command " + command.command_id + " of an ended relay session");
    return;
  }
  relay::Acknowledgement ack{command.command_id,
                             std::string(outcome.executed ? protocol::kExecuted : protocol::kFailed),
                             outcome.error_code, outcome.executed ? std::nullopt : fit_message(outcome.message)};
  std::string text = relay::make_ack(ack);
  if (state_ == LinkState::open) {
    link_.send(text);
  } else {
    unsent_acks_[command.command_id] = std::move(text);  // sent when the relay sends the command again
  }
  listener_.page_message(watch_status_message(watch_status::kCommandAcknowledged));
}

std::vector<Json> RelayTransport::status_messages() const {
  std::vector<Json> messages{relay_status_message(status_)};
  if (!session_) {
    messages.push_back(watch_status_message(watch_status::kDisconnected));
    return messages;
  }
  // A session taken over from a previous process has no code until the relay tells it again.
  if (!session_->pairing_code.empty()) messages.push_back(session_page_message());
  messages.push_back(
      watch_status_message(session_->watch_paired ? watch_status::kConnected : watch_status::kWaitingForPairing));
  return messages;
}

std::optional<SessionResume> RelayTransport::session_resume() const {
  if (!session_) return std::nullopt;
  return SessionResume{session_->session_id, session_->resume_token};
}

Json RelayTransport::session_page_message() const {
  // A code is single use: once a watch (or a phone) paired, no other can pair with it.
  Json remote = session_->watch_paired
                    ? Json(nullptr)
                    : phone_remote_json(phone_remote_url(session_->public_url, relay_url_), session_->pairing_code);
  return session_message(session_->session_id, session_->pairing_code, session_->expires_at,
                         session_->pairing_code_expires_at, remote);
}

void RelayTransport::adopt_session(const SessionResume& session) {
  session_.emplace();
  session_->session_id = session.session_id;
  session_->resume_token = session.resume_token;
  want_session_ = true;
}

// The page resets its watch and pairing code on every mode answer: tell it all again.
void RelayTransport::retell() {
  for (const auto& message : status_messages()) listener_.page_message(message);
}

void RelayTransport::connect(std::string_view status) {
  report(status);
  auto endpoint = desktop_endpoint(relay_url_);
  if (!endpoint) {
    fail(endpoint.error());
    return;
  }
  state_ = LinkState::opening;
  link_.open(*endpoint, *this);
}

void RelayTransport::create_session() {
  if (creating_) return;
  creating_ = true;
  link_.send(relay::make_create_session());
}

void RelayTransport::link_opened() {
  state_ = LinkState::open;
  failures_ = 0;
  delay_ = timing_.retry_delay;
  log_.write("connected to the relay");
  report(relay_status::kConnected);
  ask_for_session();
}

// The session we hold is asked back; without one, a new one when the user wants one.
void RelayTransport::ask_for_session() {
  if (session_) {
    link_.send(relay::make_resume_session(session_->session_id, session_->resume_token));
  } else if (want_session_) {
    create_session();
  }
}

// Runs `step` after the current pause, which doubles each time up to its bound; a good connect
// brings it back to the start.
void RelayTransport::retry_later(std::function<void()> step) {
  loop_.cancel(std::exchange(retry_timer_, 0));
  retry_timer_ = loop_.after(delay_, [this, step = std::move(step)] {
    retry_timer_ = 0;
    step();
  });
  delay_ = std::min(delay_ * 2, timing_.retry_delay_max);
}

void RelayTransport::link_closed(const std::string& reason) {
  if (stopping_) {
    finish_stop();
    return;
  }
  const bool was_open = state_ == LinkState::open;
  state_ = LinkState::down;
  creating_ = false;
  if (!running_) return;
  // Endless retries against a relay that is down would fill the log; the first few say enough.
  if (was_open || failures_ < timing_.attempts) {
    log_.write((was_open ? "lost the relay connection: " : "could not connect to the relay: ") + reason);
  }
  // Say so once after a few attempts, but keep trying: the relay keeps a dropped session for a
  // while, and a network that comes back should bring relay mode back without the user.
  if (++failures_ == timing_.attempts) {
    fail({protocol::kRelayUnreachable, "Cannot reach the relay at " + relay_url_ + ": " + reason});
  } else if (status_ != relay_status::kFailed) {
    report(relay_status::kReconnecting);
  }
  retry_later([this] {
    const std::string shown = status_;  // "reconnecting", or "failed" until a connect succeeds
    connect(shown);
  });
}

void RelayTransport::link_message(std::string_view text) {
  if (stopping_ || state_ != LinkState::open) return;
  auto event = relay::parse_desktop_event(text);
  if (!event) {
    log_.write("ignored a relay message: " + event.error().text());
    return;
  }
  handle(*event);
}

void RelayTransport::handle(const relay::DesktopEvent& event) {
  // Answered again after the relay could not reach its store: the failure is over.
  if ((event.type == msg::kSessionCreated || event.type == msg::kSessionResumed) && status_ == relay_status::kFailed) {
    report(relay_status::kConnected);
  }
  if (event.type == msg::kError) return on_error(event);
  if (event.type == msg::kSessionCreated) return on_session_created(event.session);
  // The rest speak of one session: a late word about an earlier one is dropped.
  if (!session_ || event.session.session_id != session_->session_id) return;
  if (event.type == msg::kSessionResumed) {
    on_session_resumed(event.session);
  } else if (event.type == msg::kWatchPaired) {
    on_watch_paired();
  } else if (event.type == msg::kCommand) {
    on_command(event);
  } else if (event.type == msg::kSessionEnded) {
    on_session_ended(event.reason);
  }
}

void RelayTransport::on_session_created(const relay::SessionInfo& session) {
  creating_ = false;
  session_ = session;
  session_->watch_paired = false;
  unsent_acks_.clear();
  if (!want_session_) {  // the user disconnected while the relay was creating it
    link_.send(relay::make_end_session());
    session_.reset();
    return;
  }
  log_.write("relay session created");
  listener_.session_changed(Transport::relay);
  listener_.page_message(session_page_message());
  listener_.page_message(watch_status_message(watch_status::kWaitingForPairing));
}

void RelayTransport::on_session_resumed(const relay::SessionInfo& session) {
  log_.write("relay session resumed");
  session_->watch_paired = session.watch_paired;
  session_->expires_at = session.expires_at;
  session_->public_url = session.public_url;
  if (session_->watch_paired) {
    listener_.page_message(watch_status_message(watch_status::kConnected));
  } else if (!session.pairing_code.empty()) {
    session_->pairing_code = session.pairing_code;
    session_->pairing_code_expires_at = session.pairing_code_expires_at;
    listener_.page_message(session_page_message());
    listener_.page_message(watch_status_message(watch_status::kWaitingForPairing));
  }
}

void RelayTransport::on_watch_paired() {
  log_.write("a watch paired through the relay");
  session_->watch_paired = true;
  listener_.page_message(watch_status_message(watch_status::kConnected));
}

void RelayTransport::on_error(const relay::DesktopEvent& event) {
  log_.write("the relay answered " + event.code + ": " + event.message);
  if (event.code == relay::error_code::kSessionNotFound) {
    // The relay lost the session (restarted, or we were away too long): start a new one.
    forget_session(true);
    ask_for_session();
  } else if (event.code == relay::error_code::kCapacity) {
    creating_ = false;
    fail({protocol::kRelayFull, "The relay cannot take another session right now. Try again later."});
  } else if (event.code == relay::error_code::kRelayUnavailable) {
    // A relay node that lost its shared store keeps the connection; ask again after a pause
    // that grows like the reconnect delay.
    creating_ = false;
    fail({protocol::kRelayUnavailable, "The relay cannot reach its session store right now. Trying again."});
    retry_later([this] {
      if (state_ == LinkState::open) ask_for_session();
    });
  }
}

void RelayTransport::on_command(const relay::DesktopEvent& event) {
  const auto& c = event.command;
  if (auto sent = unsent_acks_.find(c.command_id); sent != unsent_acks_.end()) {
    // Answered while the link was down; the relay sends it again after the resume.
    link_.send(sent->second);
    unsent_acks_.erase(sent);
    return;
  }
  const auto key = session_->session_id + '\n' + c.command_id;
  if (open_.count(key) != 0) return;  // sent again after a resume while the page still works on it
  if (!relay::valid_command_id(c.command_id) || !relay::command_allowed(c.protocol_version, c.command)) {
    log_.write("refused a malformed command from the relay");
    link_.send(relay::make_ack({c.command_id, std::string(protocol::kFailed), std::nullopt, std::nullopt}));
    return;
  }
  open_.insert(key);
  listener_.watch_command(Transport::relay,
                          WatchCommand{c.command_id, c.protocol_version, c.command, session_->session_id});
  if (open_.count(key) != 0) listener_.page_message(watch_status_message(watch_status::kCommandReceived));
}

void RelayTransport::on_session_ended(const std::string& reason) {
  if (reason == relay::end_reason::kReplaced) return;  // we asked for a new code; the new session follows
  log_.write("relay session ended: " + reason);
  // After a relay restart the user still wants a session; after anything else they ask anew.
  want_session_ = running_ && reason == relay::end_reason::kShutdown;
  forget_session(true);
}

void RelayTransport::forget_session(bool tell_page) {
  const bool had = session_.has_value();
  session_.reset();
  unsent_acks_.clear();
  if (had) listener_.session_changed(Transport::relay);
  if (!tell_page) return;
  listener_.page_message(session_cleared_message());
  listener_.page_message(watch_status_message(watch_status::kDisconnected));
}

void RelayTransport::report(std::string_view status, bool again) {
  if (status == status_ && !again) return;
  if (status != status_) status_ = std::string(status);
  listener_.page_message(relay_status_message(status));
}

void RelayTransport::fail(const Error& error) {
  const std::string text = error.text();
  log_.write(text);
  report(relay_status::kFailed);
  listener_.page_message(error_message(text));
}

}  // namespace cuevane::hub
