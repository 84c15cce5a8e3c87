#include "relay/node_messenger.h"

#include <iostream>

#include <boost/asio/post.hpp>

#include "relay/redis_schema.h"

namespace cuevane::relay {
namespace net = boost::asio;
using namespace std::chrono_literals;
using Status = RedisClient::Status;
using Kind = CommandOutcome::Kind;

namespace {

// A session's holder that did not listen (it died) is looked up again this often, until the
// request's deadline: its desktop resumes on another node meanwhile.
constexpr auto kRetryEvery = 100ms;
// A deadline further ahead than this is a sender's clock gone wrong; the message is dropped
// rather than remembered that long.
constexpr std::int64_t kFurthestDeadline = 5 * 60'000;
// The owner cache is dropped whole when it reaches this size; it refills one lookup at a time.
constexpr std::size_t kMostOwners = 100'000;
// A message that does not verify is reported at most this often (with the count since).
constexpr auto kWarnEvery = 10s;

}  // namespace

NodeMessenger::NodeMessenger(net::io_context& io, const RelayConfig& config, const ClusterKeys& keys,
                             RedisClient& redis, std::string node, LocalSession local, Released released)
    : io_(io),
      strand_(net::make_strand(io)),
      config_(config),
      keys_(keys),
      redis_(redis),
      node_(std::move(node)),
      local_(std::move(local)),
      released_(std::move(released)) {}

NodeMessenger::~NodeMessenger() = default;

void NodeMessenger::start(std::shared_ptr<net::ssl::context> tls, std::function<void()> subscribed) {
  // Silent for a few seconds despite its pings: Redis is gone, not merely slow.
  constexpr auto kStaleAfter = 5s;
  subscriber_ = std::make_unique<RedisSubscriber>(
      io_, config_.store, std::move(tls), config_.store_timeout, kStaleAfter, redis_schema::node_channel(node_),
      [this](std::string payload) { on_message(payload); },
      [this, subscribed = std::move(subscribed)] {
        listened_ = true;
        if (subscribed) subscribed();
      });
}

bool NodeMessenger::listening() const { return subscriber_ && subscriber_->subscribed(); }

void NodeMessenger::forward(NodeOperation op, std::string id, Holder holder, std::string watch_hash,
                            WatchCommand command, std::function<void(CommandOutcome)> done) {
  auto serial = next_serial_++;
  auto deadline = unix_millis_now() + config_.command_timeout.count();
  net::post(strand_,
            [this, serial, deadline, op, id = std::move(id), holder = std::move(holder),
             watch_hash = std::move(watch_hash), command = std::move(command), done = std::move(done)]() mutable {
              Waiting w;
              w.op = op;
              w.id = std::move(id);
              w.holder = std::move(holder);
              w.watch_hash = std::move(watch_hash);
              w.command = std::move(command);
              w.deadline = deadline;
              w.done = std::move(done);
              w.deadline_timer = std::make_unique<net::steady_timer>(strand_, config_.command_timeout);
              w.retry_timer = std::make_unique<net::steady_timer>(strand_);
              w.deadline_timer->async_wait([this, serial](boost::system::error_code ec) {
                if (!ec) finish(serial, CommandOutcome{Kind::timeout, {}, 0});
              });
              waiting_.emplace(serial, std::move(w));
              send(serial);
            });
}

void NodeMessenger::send(std::uint64_t serial) {
  auto it = waiting_.find(serial);
  if (it == waiting_.end()) return;
  Waiting& w = it->second;
  // Without our own channel no answer could reach us: better not to hand anything on. Just
  // after the start, the channel is on its way: wait for it, within the deadline.
  if (!listening()) {
    if (listened_) return finish(serial, CommandOutcome{Kind::unavailable, {}, 0});
    w.retry_timer->expires_after(kRetryEvery);
    return w.retry_timer->async_wait([this, serial](boost::system::error_code ec) {
      if (!ec) send(serial);
    });
  }
  if (w.holder.node.empty() && w.moved_from.empty()) {
    if (auto o = owners_.find(w.id); o != owners_.end()) w.holder = o->second;
  }
  if (!w.holder.node.empty()) return publish(serial, w.holder);
  redis_.eval(redis_schema::kLocate,
              {redis_schema::session_key(w.id), std::string(redis_schema::kEpochKey),
               std::string(redis_schema::kRecoveringKey)},
              {}, [this, serial](RedisClient::Answer a) {
                net::post(strand_, [this, serial, a = std::move(a)] {
                  auto found = waiting_.find(serial);
                  if (found == waiting_.end()) return;
                  // A lookup changes nothing: when it fails, nothing has happened.
                  if (!a.good()) return finish(serial, CommandOutcome{Kind::unavailable, {}, 0});
                  if (a.reply.nil()) return finish(serial, CommandOutcome{Kind::invalid_token, {}, 0});
                  if (a.reply.at(0).str() != "held") return finish(serial, CommandOutcome{Kind::unavailable, {}, 0});
                  Holder h{a.reply.at(1).str(), a.reply.at(2).str() == a.reply.at(1).str()};
                  // The node that said it does not hold the session is still named: it ended.
                  if (h.node == found->second.moved_from) {
                    return finish(serial, CommandOutcome{Kind::invalid_token, {}, 0});
                  }
                  if (owners_.size() >= kMostOwners) owners_.clear();
                  owners_[found->second.id] = h;
                  publish(serial, h);
                });
              });
}

void NodeMessenger::publish(std::uint64_t serial, Holder holder) {
  auto it = waiting_.find(serial);
  if (it == waiting_.end()) return;
  Waiting& w = it->second;
  // A node of the previous release reads only unsealed messages, which are allowed only while
  // the cluster is being upgraded.
  if (!holder.seals && !config_.legacy_nodes) return finish(serial, CommandOutcome{Kind::unavailable, {}, 0});
  NodeMessage m;
  m.type = NodeMessage::Type::request;
  m.format = holder.seals ? node_msg::kFormat : 1;
  m.serial = serial;
  m.from = node_;
  m.to = holder.node;
  m.deadline = w.deadline;
  m.session_id = w.id;
  m.operation = w.op;
  m.watch_hash = w.watch_hash;
  if (w.op == NodeOperation::submit) m.command = w.command;
  w.sent_to = holder.node;
  send_message(std::move(m), [this, serial, holder](RedisClient::Answer a) {
    // Received by the holder: only its answer or the deadline ends the request now.
    if (a.status == Status::ok && !a.reply.is_error() && a.reply.integer() > 0) return;
    net::post(strand_, [this, serial, holder, a = std::move(a)] {
      auto found = waiting_.find(serial);
      if (found == waiting_.end()) return;
      // Never written: nothing ran.
      if (a.status == Status::not_sent || (a.status == Status::ok && a.reply.is_error())) {
        return finish(serial, CommandOutcome{Kind::unavailable, {}, 0});
      }
      // Written, and either received or lost in a Redis that hung: it may run, so only its answer
      // or its deadline ends it.
      if (a.status == Status::no_answer || a.reply.integer() > 0) return;
      // No node listens there: it is gone and nothing ran. Its desktop resumes elsewhere soon.
      owners_.erase(found->second.id);
      found->second.holder = {};
      found->second.retry_timer->expires_after(kRetryEvery);
      found->second.retry_timer->async_wait([this, serial](boost::system::error_code ec) {
        if (!ec) send(serial);
      });
    });
  });
}

void NodeMessenger::finish(std::uint64_t serial, CommandOutcome outcome) {
  auto it = waiting_.find(serial);
  if (it == waiting_.end()) return;
  Waiting w = std::move(it->second);
  waiting_.erase(it);
  w.deadline_timer->cancel();
  w.retry_timer->cancel();
  w.done(std::move(outcome));
}

void NodeMessenger::send_message(NodeMessage m, RedisClient::Done done) {
  std::string text = node_message_text(m);
  std::string payload = m.format == 1 ? text : node_envelope(text, keys_.mac(text));
  redis_.run({"PUBLISH", redis_schema::node_channel(m.to), std::move(payload)}, std::move(done));
}

void NodeMessenger::release(const std::string& id, const Holder& old) {
  if (!old.seals && !config_.legacy_nodes) return;  // it lets go when its resume window ends
  NodeMessage m;
  m.type = NodeMessage::Type::release;
  m.format = old.seals ? node_msg::kFormat : 1;
  m.serial = next_serial_++;
  m.from = node_;
  m.to = old.node;
  m.deadline = unix_millis_now() + config_.resume_window.count();
  m.session_id = id;
  send_message(std::move(m), [](const RedisClient::Answer&) {});
}

void NodeMessenger::on_message(const std::string& payload) {
  auto envelope = open_node_envelope(payload);
  if (!envelope) return dropped("is not a node message");
  bool sealed = !envelope->mac.empty();
  if (sealed && !keys_.verify(envelope->message, envelope->mac)) {
    return dropped("is not sealed with this node's cluster secret");
  }
  auto m = parse_node_message(envelope->message);
  if (!m) return dropped("cannot be read");
  if (!sealed && !(config_.legacy_nodes && m->format == 1)) return dropped("came unsealed");
  if (m->format != 1) {
    auto now = unix_millis_now();
    if (m->to != node_ || m->deadline < now || m->deadline > now + kFurthestDeadline || !first_sight(*m)) return;
  }
  switch (m->type) {
    case NodeMessage::Type::request:
      return on_request(*m);
    case NodeMessage::Type::reply:
      return net::post(strand_, [this, reply = std::move(*m)] { on_reply(reply); });
    case NodeMessage::Type::release:
      if (m->from != node_) released_(m->session_id, m->from);
      return;
  }
}

bool NodeMessenger::first_sight(const NodeMessage& m) {
  // Whatever passed its deadline would be dropped anyway: forget it, once a second.
  auto now = unix_millis_now();
  if (now - pruned_at_ >= 1000) {
    pruned_at_ = now;
    std::erase_if(seen_, [now](const auto& entry) { return entry.second < now; });
  }
  return seen_.emplace(m.from + "/" + std::to_string(m.serial), m.deadline).second;
}

void NodeMessenger::dropped(const char* why) {
  ++dropped_;
  auto now = std::chrono::steady_clock::now();
  if (now - warned_at_ < kWarnEvery) return;
  warned_at_ = now;
  std::cerr << "cuevane-relay: dropped " << dropped_ << " node message(s); the last " << why
            << " (do all nodes share the same cluster secret?)\n";
  dropped_ = 0;
}

void NodeMessenger::on_request(const NodeMessage& m) {
  auto session = local_(m.session_id);
  if (!session) return reply(m, {}, true);
  auto answer = [this, m](CommandOutcome o) { reply(m, o, false); };
  switch (m.operation) {
    case NodeOperation::pair:
      return session->pair_watch_hashed(m.watch_hash, answer);
    case NodeOperation::leave:
      return session->leave_hashed(m.watch_hash, answer);
    case NodeOperation::submit:
      return session->submit_hashed(m.watch_hash, *m.command, answer, m.deadline);
  }
}

void NodeMessenger::reply(const NodeMessage& request, const CommandOutcome& o, bool moved) {
  NodeMessage r;
  r.type = NodeMessage::Type::reply;
  r.format = request.format;
  r.serial = next_serial_++;
  r.from = node_;
  r.to = request.from;
  // Useless to the asking node after its own deadline; a request of the previous release has none.
  r.deadline = request.deadline != 0 ? request.deadline : unix_millis_now() + config_.command_timeout.count();
  r.in_reply_to = request.serial;
  r.moved = moved;
  r.outcome = o.kind;
  r.expires_at = o.expires_at;
  if (o.kind == Kind::acknowledged && !o.ack.command_id.empty()) r.ack = o.ack;
  // When this fails, the asking node answers its watch once its own deadline passes.
  send_message(std::move(r), [](const RedisClient::Answer&) {});
}

void NodeMessenger::on_reply(const NodeMessage& m) {
  auto it = waiting_.find(m.in_reply_to);
  if (it == waiting_.end() || it->second.sent_to != m.from) return;
  if (!m.moved) {
    return finish(m.in_reply_to, CommandOutcome{m.outcome, m.ack.value_or(Acknowledgement{}), m.expires_at});
  }
  // The node named in the record no longer holds the session: look once more, and give up if the
  // record still names that node.
  owners_.erase(it->second.id);
  it->second.moved_from = m.from;
  it->second.holder = {};
  send(m.in_reply_to);
}

}  // namespace cuevane::relay
