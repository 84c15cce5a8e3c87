#include "relay/redis_client.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include <openssl/sha.h>

namespace cuevane::relay {
namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Reconnecting: soon after a short blip, at most once a second while Redis stays away.
constexpr std::chrono::milliseconds kFirstRetry = 50ms;
constexpr std::chrono::milliseconds kLongestRetry = 1000ms;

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

RedisScript::RedisScript(std::string script) : text(std::move(script)), sha1(sha1_hex(text)) {}

namespace {

// What both clients share: one connection at a time, made again after every failure, soon after
// a blip and at most once a second while Redis stays away. On the strand only.
struct RedisLink : std::enable_shared_from_this<RedisLink> {
  RedisLink(net::io_context& io, StoreAddress a, std::shared_ptr<net::ssl::context> t, std::chrono::milliseconds limit)
      : strand(net::make_strand(io)), address(std::move(a)), tls(std::move(t)), timeout(limit), retry_timer(strand) {}
  virtual ~RedisLink() = default;

  // A reply arrived; the connection failed; an attempt to connect ended.
  virtual void reply(RedisReply r) = 0;
  virtual void lost() = 0;
  virtual void opened(const std::shared_ptr<RedisConnection>& c, bool ok) = 0;

  void connect() {
    if (stopped) return;
    std::weak_ptr<RedisLink> weak = weak_from_this();
    auto c = std::make_shared<RedisConnection>(
        strand, address, tls,
        [weak](RedisReply r) {
          if (auto s = weak.lock()) s->reply(std::move(r));
        },
        [weak] {
          if (auto s = weak.lock()) s->lost();
        });
    c->open(timeout, [weak, c](bool ok) {
      auto s = weak.lock();
      if (!s || s->stopped) return c->close();
      if (ok) {
        s->connection = c;
        s->backoff = kFirstRetry;
      }
      s->opened(c, ok);
    });
  }

  void drop() {
    if (connection) connection->close();
    connection.reset();
  }

  void retry_later() {
    if (stopped) return;
    retry_timer.expires_after(backoff);
    backoff = std::min(backoff * 2, kLongestRetry);
    retry_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto s = weak.lock(); s && !ec) s->connect();
    });
  }

  void stop() {
    stopped = true;
    retry_timer.cancel();
    drop();
  }

  RedisStrand strand;
  const StoreAddress address;
  const std::shared_ptr<net::ssl::context> tls;
  const std::chrono::milliseconds timeout;
  std::shared_ptr<RedisConnection> connection;  // set while it is open
  net::steady_timer retry_timer;
  std::chrono::milliseconds backoff = kFirstRetry;
  bool stopped = false;
};

}  // namespace

// ---- commands --------------------------------------------------------------------------

struct RedisClient::State final : RedisLink {
  State(net::io_context& io, StoreAddress a, std::shared_ptr<net::ssl::context> t, std::chrono::milliseconds limit)
      : RedisLink(io, std::move(a), std::move(t), limit), tick_timer(strand) {}

  struct Waiting {
    Done done;
    Clock::time_point sent;
  };

  std::deque<Waiting> waiting;  // sent, in order, each waiting for its reply
  net::steady_timer tick_timer;
  bool ticking = false;
  std::atomic<bool> up{false};
  bool ever_up = false;
  // Commands that came before the first connection was made: the relay serves before Redis has
  // answered, and a down Redis is only known once that first attempt fails.
  bool first_attempt_done = false;
  std::vector<std::pair<std::vector<std::string>, Done>> early;
  std::function<void(bool)> on_up;

  void opened(const std::shared_ptr<RedisConnection>&, bool ok) override {
    first_attempt_done = true;
    auto waited = std::move(early);
    early.clear();
    if (!ok) {
      for (auto& [args, done] : waited) done(Answer{Status::not_sent, {}});
      return retry_later();
    }
    up = true;
    bool first = !ever_up;
    ever_up = true;
    if (on_up) on_up(first);
    for (auto& [args, done] : waited) send(args, std::move(done));
  }

  void send(const std::vector<std::string>& args, Done done) {
    if (!connection && !first_attempt_done && !stopped) return (void)early.emplace_back(args, std::move(done));
    if (!connection) return done(Answer{Status::not_sent, {}});
    connection->write(resp_command(args));
    waiting.push_back(Waiting{std::move(done), Clock::now()});
    if (!ticking) tick();
  }

  // While anything waits for Redis, look a few times per timeout whether the oldest waited too long.
  void tick() {
    ticking = !waiting.empty();
    if (!ticking) return;
    if (Clock::now() - waiting.front().sent >= timeout) {
      lost();
      ticking = false;
      return;
    }
    tick_timer.expires_after(timeout / 4);
    tick_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto s = std::static_pointer_cast<State>(weak.lock()); s && !ec) s->tick();
    });
  }

  void reply(RedisReply r) override {
    if (waiting.empty()) return;
    auto w = std::move(waiting.front());
    waiting.pop_front();
    w.done(Answer{Status::ok, std::move(r)});
  }

  // Silent or gone: whatever was sent may or may not have happened; new commands get `not_sent`
  // at once until a fresh connection is answered.
  void lost() override {
    drop();
    up = false;
    auto failed = std::move(waiting);
    waiting.clear();
    for (auto& w : failed) w.done(Answer{Status::no_answer, {}});
    retry_later();
  }
};

RedisClient::RedisClient(net::io_context& io, StoreAddress address, std::shared_ptr<net::ssl::context> tls,
                         std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>(io, std::move(address), std::move(tls), timeout)) {}

RedisClient::~RedisClient() {
  net::post(state_->strand, [s = state_] {
    s->stop();
    s->tick_timer.cancel();
  });
}

void RedisClient::start(std::function<void(bool first)> on_up) {
  net::post(state_->strand, [s = state_, on_up = std::move(on_up)]() mutable {
    s->on_up = std::move(on_up);
    s->connect();
  });
}

bool RedisClient::up() const { return state_->up; }

void RedisClient::run(std::vector<std::string> args, Done done) {
  net::post(state_->strand,
            [s = state_, args = std::move(args), done = std::move(done)]() mutable { s->send(args, std::move(done)); });
}

void RedisClient::eval(const RedisScript& script, std::vector<std::string> keys, std::vector<std::string> args,
                       Done done) {
  std::vector<std::string> argv{"EVALSHA", script.sha1, std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  // A server that does not know the script yet (restarted, failed over) gets its text once.
  run(argv, [s = state_, argv, text = script.text, done = std::move(done)](Answer a) mutable {
    if (a.status != Status::ok || !a.reply.is_error() || a.reply.str().rfind("NOSCRIPT", 0) != 0) {
      return done(std::move(a));
    }
    argv[0] = "EVAL";
    argv[1] = std::move(text);
    s->send(argv, std::move(done));
  });
}

// ---- subscriber ------------------------------------------------------------------------

struct RedisSubscriber::State final : RedisLink {
  State(net::io_context& io, StoreAddress a, std::shared_ptr<net::ssl::context> t, std::chrono::milliseconds limit,
        std::chrono::milliseconds stale, std::string ch, OnMessage m, OnSubscribed s)
      : RedisLink(io, std::move(a), std::move(t), limit),
        stale_after(stale),
        channel(std::move(ch)),
        on_message(std::move(m)),
        on_subscribed(std::move(s)),
        ping_timer(strand) {}

  const std::chrono::milliseconds stale_after;
  const std::string channel;
  OnMessage on_message;
  OnSubscribed on_subscribed;
  net::steady_timer ping_timer;
  Clock::time_point heard;
  std::atomic<bool> subscribed{false};

  void opened(const std::shared_ptr<RedisConnection>& c, bool ok) override {
    if (!ok) return retry_later();
    heard = Clock::now();
    c->write(resp_command({"SUBSCRIBE", channel}));
    ping(c);
  }

  void reply(RedisReply r) override {
    heard = Clock::now();
    const std::string kind = r.at(0).str();
    if (kind == "message" && r.size() == 3) return on_message(r.at(2).str());
    if (kind == "subscribe") {
      subscribed = true;
      on_subscribed();
    }
  }

  // A hung Redis keeps the socket open and says nothing: a PING now and then tells.
  void ping(const std::shared_ptr<RedisConnection>& c) {
    ping_timer.expires_after(std::min<std::chrono::milliseconds>(1000ms, stale_after / 3));
    ping_timer.async_wait([weak = weak_from_this(), c](boost::system::error_code ec) {
      auto s = std::static_pointer_cast<State>(weak.lock());
      if (!s || ec || s->connection != c) return;
      if (Clock::now() - s->heard > s->stale_after) return s->lost();
      c->write(resp_command({"PING"}));
      s->ping(c);
    });
  }

  void lost() override {
    subscribed = false;
    drop();
    retry_later();
  }
};

RedisSubscriber::RedisSubscriber(net::io_context& io, StoreAddress address, std::shared_ptr<net::ssl::context> tls,
                                 std::chrono::milliseconds timeout, std::chrono::milliseconds stale_after,
                                 std::string channel, OnMessage message, OnSubscribed subscribed)
    : state_(std::make_shared<State>(io, std::move(address), std::move(tls), timeout, stale_after, std::move(channel),
                                     std::move(message), std::move(subscribed))) {
  net::post(state_->strand, [s = state_] { s->connect(); });
}

RedisSubscriber::~RedisSubscriber() {
  net::post(state_->strand, [s = state_] {
    s->stop();
    s->ping_timer.cancel();
  });
}

bool RedisSubscriber::subscribed() const { return state_->subscribed; }

}  // namespace cuevane::relay
