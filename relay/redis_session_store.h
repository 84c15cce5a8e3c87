// Sessions shared by several relay nodes through Redis. A session lives (timers, waiting
// commands, the desktop's connection) on the node its desktop is connected to; Redis holds what
// any node needs to find it, pair it or take it over: the pairing code (a key whose TTL is the
// code's lifetime), the session's record (secrets as hashes only, expiring with the session) and
// which node holds it. A watch request that lands on another node travels to the holding node
// over that node's pub/sub channel, and the answer comes back over the asking node's channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/config.h"
#include "relay/redis_client.h"
#include "relay/session.h"
#include "relay/session_store.h"

namespace cuevane::relay {

class RedisSessionStore final : public SessionStore {
 public:
  RedisSessionStore(boost::asio::io_context& io, const RelayConfig& config);
  ~RedisSessionStore() override;

  // Connects the subscriber; until Redis answers, requests get StoreUnavailable.
  void start();
  const std::string& node() const { return node_; }
  RedisClient& redis() { return redis_; }

  std::shared_ptr<Session> create(const Factory& make, Clock::time_point code_expires) override;
  std::shared_ptr<Session> find(std::string_view id) override;
  std::shared_ptr<Session> find_for_resume(std::string_view id, std::string_view resume_token) override;
  std::shared_ptr<Session> claim_code(std::string_view code, Clock::time_point now) override;
  void remove(std::string_view id) override;
  void forget(std::string_view id) override;
  void session_changed(const SessionState& state, bool desktop_attached) override;
  bool shared() const override { return true; }
  void hand_over() override;
  std::size_t size() override;
  std::vector<std::shared_ptr<Session>> all() override;

  enum class Op { pair, submit, leave };
  // Sends a watch request to the node holding session `id` (`node` when known) and calls
  // `done` once, with the answer or a timeout.
  void forward(Op op, std::string id, std::string node, std::string watch_hash, WatchCommand command,
               std::function<void(CommandOutcome)> done);

 private:
  struct Local {
    std::shared_ptr<Session> session;
    SessionState state;
    bool attached = true;
  };
  struct Waiting {
    Op op;
    std::string id;
    std::string node;        // where it was sent last
    bool looked_up = false;  // `node` came from Redis, not from the cache
    std::string watch_hash;
    WatchCommand command;
    std::function<void(CommandOutcome)> done;
    std::unique_ptr<boost::asio::steady_timer> deadline;
    std::unique_ptr<boost::asio::steady_timer> retry;
  };

  void send(std::uint64_t req);
  void finish(std::uint64_t req, CommandOutcome outcome);
  void on_message(const std::string& payload);
  void on_request(const nlohmann::json& m);
  void reply(const std::string& to, std::uint64_t req, const CommandOutcome& o, bool moved = false);
  void announce();
  std::string session_key(std::string_view id) const;
  std::string code_key(std::string_view code) const;
  std::string channel(std::string_view node) const;

  boost::asio::io_context& io_;
  const RelayConfig& config_;
  const std::string node_;
  RedisClient redis_;
  std::mutex mutex_;
  std::unordered_map<std::string, Local> local_;
  std::mutex waiting_mutex_;
  std::unordered_map<std::uint64_t, Waiting> waiting_;
  // Which node held a session when last asked (guarded by waiting_mutex_): saves a Redis round
  // trip per command. A stale entry costs one "moved" answer or an empty PUBLISH, then a lookup.
  std::unordered_map<std::string, std::string> owners_;
  std::atomic<std::uint64_t> next_req_{1};
  bool announced_once_ = false;  // subscriber thread only
  // Until then (ms since the epoch) other nodes may still be writing back their sessions after
  // Redis came back empty, so a missing session is "try again", not "ended".
  std::atomic<std::int64_t> recovering_until_{0};
  RedisPipeline pipeline_;  // PUBLISH on the hot path, without blocking an I/O thread
  std::unique_ptr<RedisSubscriber> subscriber_;
};

}  // namespace cuevane::relay
