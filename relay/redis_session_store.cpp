#include "relay/redis_session_store.h"

#include <algorithm>
#include <iostream>

#include <boost/asio/post.hpp>

#include "relay/secure_random.h"

namespace cuevane::relay {
namespace net = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kPrefix = "cuevane:";

// Reserves the code (unique among live codes on every node) and writes the session's record.
const std::string kCreate = R"(
if not redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[7]) then return 0 end
redis.call('HSET', KEYS[2], 'node', ARGV[2], 'resume', ARGV[3], 'watch', '', 'code', ARGV[4],
           'code_exp', ARGV[5], 'exp', ARGV[6])
redis.call('PEXPIREAT', KEYS[2], ARGV[6])
return 1)";

// Takes the code out of circulation in the same step that reads it, so two nodes racing for
// one code cannot both get it.
const std::string kClaim = R"(
local id = redis.call('GETDEL', KEYS[1])
if not id then return false end
local key = ARGV[1] .. id
local node = redis.call('HGET', key, 'node')
if not node then return false end
redis.call('HSET', key, 'code', '')
return {id, node})";

// Only the node holding a session may delete it; one that was taken over leaves it alone.
const std::string kRemove = R"(
if redis.call('HGET', KEYS[1], 'node') ~= ARGV[1] then return 0 end
local code = redis.call('HGET', KEYS[1], 'code')
if code and code ~= '' then
  local ck = ARGV[2] .. code
  if redis.call('GET', ck) == ARGV[3] then redis.call('DEL', ck) end
end
redis.call('DEL', KEYS[1])
return 1)";

// While the desktop is away the record outlives the node only by the resume window.
const std::string kChanged = R"(
if redis.call('HGET', KEYS[1], 'node') ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'watch', ARGV[2], 'code', ARGV[3])
if ARGV[5] ~= '' then redis.call('PEXPIRE', KEYS[1], ARGV[5]) else redis.call('PEXPIREAT', KEYS[1], ARGV[4]) end
return 1)";

// A desktop with the right resume token moves the session to this node.
const std::string kTake = R"(
local f = redis.call('HMGET', KEYS[1], 'node', 'resume', 'watch', 'code', 'code_exp', 'exp')
if not f[1] or f[2] ~= ARGV[2] then return false end
redis.call('HSET', KEYS[1], 'node', ARGV[1])
redis.call('PEXPIREAT', KEYS[1], f[6])
return f)";

// After Redis came back (possibly empty), each node writes back the sessions it holds; a code
// comes back only with a record that was lost, so a claimed code never returns.
const std::string kAnnounce = R"(
local cur = redis.call('HGET', KEYS[1], 'node')
if cur and cur ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'resume', ARGV[2], 'watch', ARGV[3], 'code', ARGV[4],
           'code_exp', ARGV[5], 'exp', ARGV[6])
redis.call('PEXPIREAT', KEYS[1], ARGV[6])
local left = tonumber(ARGV[5]) - tonumber(ARGV[8])
if not cur and ARGV[4] ~= '' and left > 0 then
  redis.call('SET', KEYS[2], ARGV[7], 'NX', 'PX', left)
end
return 1)";

const char* op_name(RedisSessionStore::Op op) {
  switch (op) {
    case RedisSessionStore::Op::pair:
      return "pair";
    case RedisSessionStore::Op::submit:
      return "submit";
    case RedisSessionStore::Op::leave:
      return "leave";
  }
  return "";
}

// A session whose desktop is on another node (or nowhere): watch requests go there.
class RemoteSession final : public Session {
 public:
  RemoteSession(net::io_context& io, const RelayConfig& config, RedisSessionStore& store, std::string id,
                std::string node)
      : Session(io, config, store, SessionState{std::move(id), {}, {}, {}, 0, 0}),
        store_(store),
        node_(std::move(node)) {}

  void pair_watch(std::string secret, std::function<void(CommandOutcome)> done) override {
    store_.forward(RedisSessionStore::Op::pair, id(), node_, secret_hash(secret), {}, std::move(done));
  }
  void submit(std::string secret, WatchCommand command, std::function<void(CommandOutcome)> done) override {
    store_.forward(RedisSessionStore::Op::submit, id(), node_, secret_hash(secret), std::move(command),
                   std::move(done));
  }
  void leave(std::string secret, std::function<void(CommandOutcome)> done) override {
    store_.forward(RedisSessionStore::Op::leave, id(), node_, secret_hash(secret), {}, std::move(done));
  }

 private:
  RedisSessionStore& store_;
  const std::string node_;
};

std::string num(std::int64_t v) { return std::to_string(v); }

}  // namespace

RedisSessionStore::RedisSessionStore(net::io_context& io, const RelayConfig& config)
    : io_(io),
      config_(config),
      node_(random_token(9)),
      redis_(config.store, std::chrono::milliseconds(1000)),
      pipeline_(config.store) {}

RedisSessionStore::~RedisSessionStore() { subscriber_.reset(); }

void RedisSessionStore::start() {
  subscriber_ = std::make_unique<RedisSubscriber>(
      config_.store, channel(node_), [this](std::string payload) { on_message(payload); }, [this] { announce(); });
}

std::string RedisSessionStore::session_key(std::string_view id) const {
  return std::string(kPrefix) + "session:" + std::string(id);
}
std::string RedisSessionStore::code_key(std::string_view code) const {
  return std::string(kPrefix) + "code:" + std::string(code);
}
std::string RedisSessionStore::channel(std::string_view node) const {
  return std::string(kPrefix) + "node:" + std::string(node);
}

std::shared_ptr<Session> RedisSessionStore::create(const Factory& make, Clock::time_point code_expires) {
  {
    std::lock_guard lock(mutex_);
    if (local_.size() >= config_.max_sessions) return nullptr;
  }
  auto now = unix_millis_now();
  auto code_ttl = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(code_expires - Clock::now()).count());
  std::string id = random_token(16);
  // A million codes and far fewer live ones: a clash is rare, and a few tries settle it.
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::string code = random_pairing_code();
    auto session = make(id, code);
    SessionState state = session->state();
    state.pairing_code_expires_at = now + code_ttl;
    state.expires_at = now + config_.session_ttl.count();
    auto r = redis_.eval(
        kCreate, {code_key(code), session_key(id)},
        {id, node_, state.resume_hash, code, num(state.pairing_code_expires_at), num(state.expires_at), num(code_ttl)});
    if (r.is_error()) throw StoreUnavailable(r.str());
    if (r.integer() == 1) {
      std::lock_guard lock(mutex_);
      local_[id] = Local{session, state, true};
      return session;
    }
  }
  return nullptr;
}

std::shared_ptr<Session> RedisSessionStore::find(std::string_view id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = local_.find(std::string(id)); it != local_.end()) return it->second.session;
  }
  // Whether it exists and where is asked when a request is sent, in the same step.
  return std::make_shared<RemoteSession>(io_, config_, *this, std::string(id), std::string());
}

std::shared_ptr<Session> RedisSessionStore::find_for_resume(std::string_view id, std::string_view resume_token) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = local_.find(std::string(id)); it != local_.end()) return it->second.session;
  }
  auto r = redis_.eval(kTake, {session_key(id)}, {node_, secret_hash(resume_token)});
  if (r.is_error()) throw StoreUnavailable(r.str());
  if (r.nil() || r.size() != 6) return nullptr;
  std::string old_node = r.at(0).str();
  SessionState state{std::string(id),
                     r.at(3).str(),
                     r.at(1).str(),
                     r.at(2).str(),
                     std::atoll(r.at(4).str().c_str()),
                     std::atoll(r.at(5).str().c_str())};
  auto session = std::make_shared<Session>(io_, config_, *this, state);
  {
    std::lock_guard lock(mutex_);
    local_[state.id] = Local{session, state, true};
  }
  session->adopt();
  if (old_node != node_) {
    json m{{"type", "release"}, {"sid", state.id}, {"node", node_}};
    redis_.run({"PUBLISH", channel(old_node), m.dump()});
  }
  return session;
}

std::shared_ptr<Session> RedisSessionStore::claim_code(std::string_view code, Clock::time_point) {
  auto r = redis_.eval(kClaim, {code_key(code)}, {std::string(kPrefix) + "session:"});
  if (r.is_error()) throw StoreUnavailable(r.str());
  if (r.nil() || r.size() != 2) return nullptr;
  std::string id = r.at(0).str();
  std::string node = r.at(1).str();
  {
    std::lock_guard lock(mutex_);
    if (auto it = local_.find(id); it != local_.end()) return it->second.session;
  }
  return std::make_shared<RemoteSession>(io_, config_, *this, id, node);
}

void RedisSessionStore::remove(std::string_view id) {
  forget(id);
  try {
    redis_.eval(kRemove, {session_key(id)}, {node_, std::string(kPrefix) + "code:", std::string(id)});
  } catch (const StoreUnavailable&) {
    // The record expires with the session anyway.
  }
}

void RedisSessionStore::forget(std::string_view id) {
  std::lock_guard lock(mutex_);
  local_.erase(std::string(id));
}

void RedisSessionStore::session_changed(const SessionState& state, bool desktop_attached) {
  {
    std::lock_guard lock(mutex_);
    auto it = local_.find(state.id);
    if (it == local_.end()) return;
    it->second.state = state;
    it->second.attached = desktop_attached;
  }
  std::string detached_ttl;
  if (!desktop_attached) {
    auto left = state.expires_at - unix_millis_now();
    detached_ttl = num(std::max<std::int64_t>(1, std::min<std::int64_t>(left, config_.resume_window.count() + 5000)));
  }
  try {
    redis_.eval(kChanged, {session_key(state.id)},
                {node_, state.watch_hash, state.pairing_code, num(state.expires_at), detached_ttl});
  } catch (const StoreUnavailable&) {
    // Written again when Redis is back (announce).
  }
}

void RedisSessionStore::hand_over() {
  std::vector<SessionState> states;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, l] : local_) states.push_back(l.state);
  }
  // Each record now lives only as long as a desktop has to resume it elsewhere.
  for (const auto& s : states) {
    try {
      auto left = s.expires_at - unix_millis_now();
      auto ttl = num(std::max<std::int64_t>(1, std::min<std::int64_t>(left, config_.resume_window.count() + 5000)));
      redis_.eval(kChanged, {session_key(s.id)}, {node_, s.watch_hash, s.pairing_code, num(s.expires_at), ttl});
    } catch (const StoreUnavailable&) {
      return;
    }
  }
}

std::size_t RedisSessionStore::size() {
  std::lock_guard lock(mutex_);
  return local_.size();
}

std::vector<std::shared_ptr<Session>> RedisSessionStore::all() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Session>> out;
  for (auto& [id, l] : local_) out.push_back(l.session);
  return out;
}

void RedisSessionStore::announce() {
  if (announced_once_) recovering_until_ = unix_millis_now() + 3000;
  announced_once_ = true;
  std::vector<SessionState> states;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, l] : local_) states.push_back(l.state);
  }
  auto now = unix_millis_now();
  try {
    for (const auto& s : states) {
      redis_.eval(kAnnounce, {session_key(s.id), code_key(s.pairing_code)},
                  {node_, s.resume_hash, s.watch_hash, s.pairing_code, num(s.pairing_code_expires_at),
                   num(s.expires_at), s.id, num(now)});
    }
  } catch (const StoreUnavailable&) {
    // Redis went away again; the next connection announces again.
  }
}

void RedisSessionStore::forward(Op op, std::string id, std::string node, std::string watch_hash, WatchCommand command,
                                std::function<void(CommandOutcome)> done) {
  auto req = next_req_++;
  Waiting w{op,
            std::move(id),
            std::move(node),
            false,
            std::move(watch_hash),
            std::move(command),
            std::move(done),
            std::make_unique<net::steady_timer>(io_, config_.command_timeout),
            std::make_unique<net::steady_timer>(io_)};
  w.deadline->async_wait([this, req](boost::system::error_code ec) {
    if (!ec) finish(req, CommandOutcome{CommandOutcome::Kind::timeout, {}, 0});
  });
  {
    std::lock_guard lock(waiting_mutex_);
    waiting_.emplace(req, std::move(w));
  }
  send(req);
}

void RedisSessionStore::send(std::uint64_t req) {
  Op op;
  std::string id, node, hash;
  json cmd;
  {
    std::lock_guard lock(waiting_mutex_);
    auto it = waiting_.find(req);
    if (it == waiting_.end()) return;
    op = it->second.op;
    id = it->second.id;
    node = it->second.node;
    if (node.empty() && !it->second.looked_up) {
      if (auto o = owners_.find(id); o != owners_.end()) node = o->second;
    }
    hash = it->second.watch_hash;
    if (op == Op::submit) cmd = command_to_json(it->second.command);
  }
  try {
    if (node.empty()) {
      auto r = redis_.run({"HGET", session_key(id), "node"});
      if (r.is_error()) throw StoreUnavailable(r.str());
      {
        std::lock_guard lock(waiting_mutex_);
        if (auto it = waiting_.find(req); it != waiting_.end()) it->second.looked_up = true;
      }
      if (r.nil()) {
        bool recovering = !subscriber_->connected() || unix_millis_now() < recovering_until_;
        auto kind = recovering ? CommandOutcome::Kind::unavailable : CommandOutcome::Kind::invalid_token;
        return finish(req, CommandOutcome{kind, {}, 0});
      }
      node = r.str();
      std::lock_guard lock(waiting_mutex_);
      if (owners_.size() >= 100'000) owners_.clear();
      owners_[id] = node;
    }
    json m{{"type", "request"}, {"op", op_name(op)}, {"sid", id}, {"req", req}, {"from", node_}, {"wh", hash}};
    if (op == Op::submit) m["cmd"] = std::move(cmd);
    pipeline_.send({"PUBLISH", channel(node), m.dump()}, [this, req, id, node](const RedisReply& r, bool ok) {
      if (!ok || r.is_error()) return finish(req, CommandOutcome{CommandOutcome::Kind::unavailable, {}, 0});
      std::lock_guard lock(waiting_mutex_);
      auto it = waiting_.find(req);
      if (it == waiting_.end()) return;
      if (r.integer() > 0) {
        it->second.node = node;
        return;
      }
      // No node listens there: it is gone and nothing ran. The desktop resumes elsewhere soon;
      // look again shortly, until the deadline. (The timer is only touched on the I/O threads.)
      it->second.node.clear();
      it->second.looked_up = false;
      owners_.erase(id);
      net::post(io_, [this, req] {
        std::lock_guard relock(waiting_mutex_);
        auto w = waiting_.find(req);
        if (w == waiting_.end()) return;
        w->second.retry->expires_after(std::chrono::milliseconds(100));
        w->second.retry->async_wait([this, req](boost::system::error_code ec) {
          if (!ec) send(req);
        });
      });
    });
  } catch (const StoreUnavailable&) {
    finish(req, CommandOutcome{CommandOutcome::Kind::unavailable, {}, 0});
  }
}

void RedisSessionStore::finish(std::uint64_t req, CommandOutcome outcome) {
  Waiting w;
  {
    std::lock_guard lock(waiting_mutex_);
    auto it = waiting_.find(req);
    if (it == waiting_.end()) return;
    w = std::move(it->second);
    waiting_.erase(it);
  }
  // The timers are cancelled and freed on the I/O threads, never under a running handler.
  net::post(io_, [deadline = std::shared_ptr<net::steady_timer>(std::move(w.deadline)),
                  retry = std::shared_ptr<net::steady_timer>(std::move(w.retry))] {
    deadline->cancel();
    retry->cancel();
  });
  w.done(std::move(outcome));
}

void RedisSessionStore::on_message(const std::string& payload) {
  auto m = json::parse(payload, nullptr, false);
  if (!m.is_object()) return;
  auto type = m.value("type", "");
  if (type == "request") return on_request(m);
  if (type == "release") {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mutex_);
      auto it = local_.find(m.value("sid", ""));
      if (it == local_.end() || m.value("node", "") == node_) return;
      s = it->second.session;
      local_.erase(it);
    }
    s->let_go();
    return;
  }
  if (type != "reply") return;
  auto req = m.value("req", std::uint64_t{0});
  if (m.value("moved", false)) {
    // The node named in the record no longer holds the session; look once more, and give up if
    // the record still names that node.
    std::string from = m.value("from", "");
    std::string id;
    {
      std::lock_guard lock(waiting_mutex_);
      auto it = waiting_.find(req);
      if (it == waiting_.end()) return;
      id = it->second.id;
      owners_.erase(id);
    }
    try {
      auto r = redis_.run({"HGET", session_key(id), "node"});
      if (r.nil() || r.str() == from) return finish(req, CommandOutcome{CommandOutcome::Kind::invalid_token, {}, 0});
      {
        std::lock_guard lock(waiting_mutex_);
        auto it = waiting_.find(req);
        if (it == waiting_.end()) return;
        it->second.node = r.str();
        owners_[id] = r.str();
      }
      send(req);
    } catch (const StoreUnavailable&) {
      finish(req, CommandOutcome{CommandOutcome::Kind::unavailable, {}, 0});
    }
    return;
  }
  CommandOutcome o;
  auto kind = m.value("kind", -1);
  if (kind < 0 || kind > static_cast<int>(CommandOutcome::Kind::unavailable)) return;
  o.kind = static_cast<CommandOutcome::Kind>(kind);
  o.expires_at = m.value("exp", std::int64_t{0});
  if (auto a = m.find("ack"); a != m.end()) {
    auto ack = parse_acknowledgement(*a);
    if (!ack) return;
    o.ack = std::move(*ack);
  }
  finish(req, std::move(o));
}

void RedisSessionStore::on_request(const json& m) {
  std::string from = m.value("from", "");
  auto req = m.value("req", std::uint64_t{0});
  std::string op = m.value("op", "");
  std::string hash = m.value("wh", "");
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mutex_);
    if (auto it = local_.find(m.value("sid", "")); it != local_.end()) s = it->second.session;
  }
  if (!s) return reply(from, req, {}, true);
  auto answer = [this, from, req](CommandOutcome o) { reply(from, req, o); };
  if (op == "pair") return s->pair_watch_hashed(std::move(hash), answer);
  if (op == "leave") return s->leave_hashed(std::move(hash), answer);
  if (op == "submit") {
    auto c = m.find("cmd");
    auto command = c == m.end() ? Result<WatchCommand>(Err{"no command"}) : parse_watch_command(*c);
    if (!command) return reply(from, req, CommandOutcome{CommandOutcome::Kind::invalid_token, {}, 0});
    s->submit_hashed(std::move(hash), std::move(*command), answer);
  }
}

void RedisSessionStore::reply(const std::string& to, std::uint64_t req, const CommandOutcome& o, bool moved) {
  json m{{"type", "reply"}, {"req", req}, {"from", node_}};
  if (moved) {
    m["moved"] = true;
  } else {
    m["kind"] = static_cast<int>(o.kind);
    if (o.expires_at != 0) m["exp"] = o.expires_at;
    if (o.kind == CommandOutcome::Kind::acknowledged && !o.ack.command_id.empty()) m["ack"] = ack_to_json(o.ack);
  }
  // When this fails, the asking node answers its watch once its own deadline passes.
  pipeline_.send({"PUBLISH", channel(to), m.dump()}, [](const RedisReply&, bool) {});
}

}  // namespace cuevane::relay
