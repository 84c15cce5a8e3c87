// The relay's clients of Redis, asynchronous on the relay's own io_context, so no Redis call
// ever holds an I/O thread: `RedisClient` pipelines commands on one connection, `RedisSubscriber`
// listens on the node's channel. Both reconnect by themselves.
//
// A command's answer says what is known of it: `ok` with Redis's reply; `not_sent` when Redis is
// down and nothing went out (nothing happened: try again); `no_answer` when it went out and Redis
// did not answer in time (it may yet happen). After a silence the client treats Redis as down,
// as after a refused connection, until a fresh connection is answered again.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/redis_connection.h"

namespace cuevane::relay {

// A Lua script with its SHA-1, so it travels as EVALSHA once Redis knows it.
struct RedisScript {
  explicit RedisScript(std::string text);
  std::string text;
  std::string sha1;
};

class RedisClient {
 public:
  enum class Status { ok, not_sent, no_answer };
  struct Answer {
    Status status = Status::not_sent;
    RedisReply reply;
    // Redis answered with a reply that is not an error.
    bool good() const { return status == Status::ok && !reply.is_error(); }
  };
  using Done = std::function<void(Answer)>;

  // `timeout` bounds connecting and each command's answer.
  RedisClient(boost::asio::io_context& io, StoreAddress address, std::shared_ptr<boost::asio::ssl::context> tls,
              std::chrono::milliseconds timeout);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Connects in the background, and again after every failure. `on_up` runs on the client's
  // strand whenever Redis answers after being unreachable (`first`: the first time).
  void start(std::function<void(bool first)> on_up);
  bool up() const;

  // `done` runs exactly once, on the client's strand. Thread-safe.
  void run(std::vector<std::string> args, Done done);
  void eval(const RedisScript& script, std::vector<std::string> keys, std::vector<std::string> args, Done done);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class RedisSubscriber {
 public:
  using OnMessage = std::function<void(std::string payload)>;
  using OnSubscribed = std::function<void()>;
  // Subscribes to `channel`; `subscribed` runs after every (re)subscription and `message` for every
  // message, both on the subscriber's strand. A connection silent for `stale_after` despite its
  // pings is replaced.
  RedisSubscriber(boost::asio::io_context& io, StoreAddress address, std::shared_ptr<boost::asio::ssl::context> tls,
                  std::chrono::milliseconds timeout, std::chrono::milliseconds stale_after, std::string channel,
                  OnMessage message, OnSubscribed subscribed);
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;
  bool subscribed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cuevane::relay
