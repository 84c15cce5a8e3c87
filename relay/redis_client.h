// Small blocking Redis clients on hiredis for the shared session store: a pool of command
// connections (any thread may run a command; each call holds one connection) and one
// subscriber thread that delivers a channel's messages. Both reconnect by themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/config.h"

struct redisContext;
struct redisReply;

namespace cuevane::relay {

// One reply; strings and integers read directly, arrays by index.
class RedisReply {
 public:
  RedisReply() = default;
  explicit RedisReply(redisReply* r);
  bool nil() const;
  bool is_error() const;
  long long integer() const;
  std::string str() const;
  std::size_t size() const;
  RedisReply at(std::size_t i) const;  // a view into this reply; keep this one alive

 private:
  std::shared_ptr<redisReply> owner_;
  redisReply* r_ = nullptr;
};

class RedisClient {
 public:
  RedisClient(StoreAddress address, std::chrono::milliseconds timeout);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command. Throws StoreUnavailable when Redis cannot be reached or does not answer
  // in time; an error reply (a bug of ours) comes back as an error reply.
  RedisReply run(const std::vector<std::string_view>& args);
  // EVALSHA with the script's text as the fallback the first time a server lacks it.
  RedisReply eval(const std::string& script, const std::vector<std::string_view>& keys,
                  const std::vector<std::string_view>& args);

 private:
  redisContext* acquire();
  void release(redisContext* c);

  const StoreAddress address_;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::vector<redisContext*> idle_;
  std::chrono::steady_clock::time_point retry_at_{};
};

// One connection on its own thread for commands whose answer nobody waits on in place: callers
// queue and return at once; everything queued meanwhile goes out in one write, and each `done`
// runs on that thread with the reply (`ok` false when Redis could not be reached).
class RedisPipeline {
 public:
  using Done = std::function<void(const RedisReply& reply, bool ok)>;
  explicit RedisPipeline(StoreAddress address);
  ~RedisPipeline();
  void send(std::vector<std::string> args, Done done);

 private:
  struct Item {
    std::vector<std::string> args;
    Done done;
  };
  void loop();

  const StoreAddress address_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Item> queue_;
  bool stop_ = false;
  std::thread thread_;
};

class RedisSubscriber {
 public:
  using OnMessage = std::function<void(std::string payload)>;
  using OnConnected = std::function<void()>;
  // Subscribes to `channel` on its own thread; `connected` runs on that thread after every
  // (re)subscription, `message` for every message.
  RedisSubscriber(StoreAddress address, std::string channel, OnMessage message, OnConnected connected);
  ~RedisSubscriber();
  bool connected() const { return connected_; }

 private:
  void loop();

  const StoreAddress address_;
  const std::string channel_;
  OnMessage on_message_;
  OnConnected on_connected_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

// Connects, selects the database; null on failure.
redisContext* redis_connect(const StoreAddress& address, std::chrono::milliseconds timeout);

}  // namespace cuevane::relay
