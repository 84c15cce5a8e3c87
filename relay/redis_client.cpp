#include "relay/redis_client.h"

#include <cerrno>
#include <cstring>

#include <poll.h>

#include <hiredis/hiredis.h>
#include <openssl/sha.h>

#include "relay/session_store.h"

namespace cuevane::relay {
namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

std::string sha1_hex(const std::string& text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace

RedisReply::RedisReply(redisReply* r)
    : owner_(r,
             [](redisReply* p) {
               if (p) freeReplyObject(p);
             }),
      r_(r) {}
bool RedisReply::nil() const { return r_ == nullptr || r_->type == REDIS_REPLY_NIL; }
bool RedisReply::is_error() const { return r_ != nullptr && r_->type == REDIS_REPLY_ERROR; }
long long RedisReply::integer() const { return r_ != nullptr && r_->type == REDIS_REPLY_INTEGER ? r_->integer : 0; }
std::string RedisReply::str() const {
  if (r_ == nullptr) return {};
  if (r_->type == REDIS_REPLY_STRING || r_->type == REDIS_REPLY_STATUS || r_->type == REDIS_REPLY_ERROR) {
    return std::string(r_->str, r_->len);
  }
  if (r_->type == REDIS_REPLY_INTEGER) return std::to_string(r_->integer);
  return {};
}
std::size_t RedisReply::size() const { return r_ != nullptr && r_->type == REDIS_REPLY_ARRAY ? r_->elements : 0; }
RedisReply RedisReply::at(std::size_t i) const {
  RedisReply out;
  if (i < size()) {
    out.owner_ = owner_;
    out.r_ = r_->element[i];
  }
  return out;
}

redisContext* redis_connect(const StoreAddress& address, std::chrono::milliseconds timeout) {
  redisContext* c = redisConnectWithTimeout(address.host.c_str(), address.port, to_timeval(timeout));
  if (c == nullptr) return nullptr;
  if (c->err != 0 || redisSetTimeout(c, to_timeval(timeout)) != REDIS_OK) {
    redisFree(c);
    return nullptr;
  }
  if (address.db != 0) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "SELECT %u", address.db));
    bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r) freeReplyObject(r);
    if (!ok) {
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

RedisClient::RedisClient(StoreAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

RedisClient::~RedisClient() {
  for (auto* c : idle_) redisFree(c);
}

redisContext* RedisClient::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    // Right after a failed connect, answer at once instead of queueing up more attempts.
    if (std::chrono::steady_clock::now() < retry_at_) throw StoreUnavailable("Redis is unreachable");
  }
  auto* c = redis_connect(address_, timeout_);
  if (c == nullptr) {
    std::lock_guard lock(mutex_);
    retry_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    throw StoreUnavailable("cannot connect to Redis");
  }
  return c;
}

void RedisClient::release(redisContext* c) {
  std::lock_guard lock(mutex_);
  idle_.push_back(c);
}

RedisReply RedisClient::run(const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // A pooled connection may have gone stale (Redis restarted); one fresh try follows.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto* c = acquire();
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r != nullptr) {
      release(c);
      return RedisReply(r);
    }
    bool timed_out = c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
    redisFree(c);
    {
      std::lock_guard lock(mutex_);
      for (auto* idle : idle_) redisFree(idle);
      idle_.clear();
    }
    if (timed_out) break;  // a slow Redis is not asked twice
  }
  throw StoreUnavailable("Redis did not answer");
}

RedisReply RedisClient::eval(const std::string& script, const std::vector<std::string_view>& keys,
                             const std::vector<std::string_view>& args) {
  // Hashing the script each call costs less than a round trip; the text travels only once.
  std::string sha = sha1_hex(script);
  std::string nkeys = std::to_string(keys.size());
  std::vector<std::string_view> argv{"EVALSHA", sha, nkeys};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  if (r.is_error() && r.str().rfind("NOSCRIPT", 0) == 0) {
    argv[0] = "EVAL";
    argv[1] = script;
    r = run(argv);
  }
  return r;
}

RedisPipeline::RedisPipeline(StoreAddress address) : address_(std::move(address)), thread_([this] { loop(); }) {}

RedisPipeline::~RedisPipeline() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void RedisPipeline::send(std::vector<std::string> args, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{std::move(args), std::move(done)});
  }
  wake_.notify_one();
}

void RedisPipeline::loop() {
  redisContext* c = nullptr;
  std::vector<Item> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      batch.swap(queue_);
    }
    // An idle connection that reads as ready was closed by the server (Redis restarted): start a
    // fresh one before sending, so nothing is lost on it, and nothing is ever sent twice.
    if (c != nullptr) {
      pollfd p{c->fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 0) {
        redisFree(c);
        c = nullptr;
      }
    }
    if (c == nullptr) c = redis_connect(address_, std::chrono::milliseconds(1000));
    std::size_t answered = 0;
    if (c != nullptr) {
      for (auto& item : batch) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lens;
        for (auto& a : item.args) {
          argv.push_back(a.data());
          lens.push_back(a.size());
        }
        redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
      }
      for (; answered < batch.size(); ++answered) {
        void* r = nullptr;
        if (redisGetReply(c, &r) != REDIS_OK || r == nullptr) break;
        batch[answered].done(RedisReply(static_cast<redisReply*>(r)), true);
      }
      if (answered < batch.size()) {
        redisFree(c);
        c = nullptr;
      }
    }
    for (; answered < batch.size(); ++answered) batch[answered].done(RedisReply(), false);
    batch.clear();
  }
  if (c != nullptr) redisFree(c);
}

RedisSubscriber::RedisSubscriber(StoreAddress address, std::string channel, OnMessage message, OnConnected connected)
    : address_(std::move(address)),
      channel_(std::move(channel)),
      on_message_(std::move(message)),
      on_connected_(std::move(connected)),
      thread_([this] { loop(); }) {}

RedisSubscriber::~RedisSubscriber() {
  stop_ = true;
  thread_.join();
}

void RedisSubscriber::loop() {
  auto backoff = std::chrono::milliseconds(50);
  while (!stop_) {
    redisContext* c = redis_connect(address_, std::chrono::milliseconds(500));
    if (c == nullptr) {
      for (auto waited = std::chrono::milliseconds(0); waited < backoff && !stop_;
           waited += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(50);
    auto* r = static_cast<redisReply*>(redisCommand(c, "SUBSCRIBE %b", channel_.data(), channel_.size()));
    bool ok = r != nullptr && r->type == REDIS_REPLY_ARRAY;
    if (r) freeReplyObject(r);
    if (ok) {
      connected_ = true;
      on_connected_();
    }
    while (ok && !stop_) {
      void* reply = nullptr;
      if (redisReaderGetReply(c->reader, &reply) != REDIS_OK) break;
      if (reply != nullptr) {
        auto* m = static_cast<redisReply*>(reply);
        if (m->type == REDIS_REPLY_ARRAY && m->elements == 3 && m->element[0]->type == REDIS_REPLY_STRING &&
            std::strcmp(m->element[0]->str, "message") == 0) {
          std::string payload(m->element[2]->str, m->element[2]->len);
          freeReplyObject(m);
          on_message_(std::move(payload));
        } else {
          freeReplyObject(m);
        }
        continue;
      }
      // Waiting in poll (not in a blocking read) lets the destructor stop the thread promptly.
      pollfd p{c->fd, POLLIN, 0};
      int n = poll(&p, 1, 100);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && redisBufferRead(c) != REDIS_OK) break;
    }
    connected_ = false;
    redisFree(c);
  }
}

}  // namespace cuevane::relay
