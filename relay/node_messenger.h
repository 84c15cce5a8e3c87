// Watch requests between relay nodes that share Redis: a request that lands on a node other than
// the one holding its session goes to the holder over that node's pub/sub channel, and the
// answer comes back over the asking node's channel; a node that took a session over tells the old
// holder to let go. Every message is sealed with the cluster's key (ClusterKeys) and names the
// node it is for, a serial and a deadline: a message that is forged, meant for another node,
// seen before or late is dropped unread, so a Redis that hung delivers nothing stale when it wakes.
//
// A forwarded request ends once: with the holder's answer; `timeout` when its deadline passes
// (it may have run); `unavailable` when it never left this node (nothing ran); `invalid_token`
// when no node holds the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "protocol/relay_nodes.h"
#include "relay/cluster_keys.h"
#include "relay/config.h"
#include "relay/redis_client.h"
#include "relay/session.h"

namespace cuevane::relay {

class NodeMessenger {
 public:
  // A node that holds a session, and whether it seals its messages (one of the previous release
  // does not, and can be spoken to only with legacy nodes allowed).
  struct Holder {
    std::string node;
    bool seals = true;
  };
  // The session held on this node under an id, none when it is held elsewhere.
  using LocalSession = std::function<std::shared_ptr<Session>(const std::string& id)>;
  // Another node (`by`) took session `id` over.
  using Released = std::function<void(const std::string& id, const std::string& by)>;

  NodeMessenger(boost::asio::io_context& io, const RelayConfig& config, const ClusterKeys& keys, RedisClient& redis,
                std::string node, LocalSession local, Released released);
  ~NodeMessenger();
  NodeMessenger(const NodeMessenger&) = delete;
  NodeMessenger& operator=(const NodeMessenger&) = delete;

  // Listens on this node's channel; `subscribed` runs after every (re)subscription.
  void start(std::shared_ptr<boost::asio::ssl::context> tls, std::function<void()> subscribed);
  bool listening() const;

  // Sends a watch request for session `id` to its holder (`holder`, when known; looked up in
  // Redis otherwise) and calls `done` once, on the messenger's strand.
  void forward(NodeOperation op, std::string id, Holder holder, std::string watch_hash, WatchCommand command,
               std::function<void(CommandOutcome)> done);
  // Tells `old` that this node now holds session `id`.
  void release(const std::string& id, const Holder& old);

 private:
  struct Waiting {
    NodeOperation op = NodeOperation::submit;
    std::string id;
    Holder holder;           // where to send it next; empty: look it up
    std::string sent_to;     // where it went last
    std::string moved_from;  // a node that answered it does not hold the session
    std::string watch_hash;
    WatchCommand command;
    std::int64_t deadline = 0;
    std::function<void(CommandOutcome)> done;
    std::unique_ptr<boost::asio::steady_timer> deadline_timer;
    std::unique_ptr<boost::asio::steady_timer> retry_timer;
  };

  void send(std::uint64_t serial);
  void publish(std::uint64_t serial, Holder holder);
  void finish(std::uint64_t serial, CommandOutcome outcome);
  void on_message(const std::string& payload);
  void on_request(const NodeMessage& m);
  void on_reply(const NodeMessage& m);
  void reply(const NodeMessage& request, const CommandOutcome& outcome, bool moved);
  // Seals (or, to a node of the previous release, writes plainly) and publishes `m`.
  void send_message(NodeMessage m, RedisClient::Done done);
  bool first_sight(const NodeMessage& m);
  void dropped(const char* why);

  boost::asio::io_context& io_;
  RedisStrand strand_;
  const RelayConfig& config_;
  const ClusterKeys& keys_;
  RedisClient& redis_;
  const std::string node_;
  LocalSession local_;
  Released released_;
  std::unique_ptr<RedisSubscriber> subscriber_;
  std::atomic<std::uint64_t> next_serial_{1};
  std::atomic<bool> listened_{false};  // subscribed at least once
  // On the strand only:
  std::unordered_map<std::uint64_t, Waiting> waiting_;
  // Which node held a session when last asked: saves a Redis round trip per command. A stale
  // entry costs one "moved" answer or an empty PUBLISH, then a lookup.
  std::unordered_map<std::string, Holder> owners_;
  // On the subscriber's strand only (incoming messages are read there, replies then handed to
  // the strand above): messages already taken (sender/serial) with their deadlines, so none is
  // taken twice, and the count of messages dropped since the last warning.
  std::unordered_map<std::string, std::int64_t> seen_;
  std::int64_t pruned_at_ = 0;
  std::size_t dropped_ = 0;
  std::chrono::steady_clock::time_point warned_at_{};
};

}  // namespace cuevane::relay
