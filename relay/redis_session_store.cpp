#include "relay/redis_session_store.h"

#include <algorithm>
#include <optional>

#include <boost/asio/post.hpp>

#include "relay/attempt_limiter.h"
#include "relay/secure_random.h"

namespace cuevane::relay {
namespace net = boost::asio;
using namespace std::chrono_literals;
using Status = RedisClient::Status;
using Answer = RedisClient::Answer;
namespace schema = redis_schema;

namespace {

// A million codes and far fewer live ones: a clash is rare, and a few tries settle it.
constexpr int kCodeTries = 32;
// While the desktop is away the record outlives the resume window by this margin, so a desktop
// resuming at the window's last moment still finds it.
constexpr std::int64_t kAwayMargin = 5000;
// How often a node looks at the epoch and sweeps a batch of its sessions, and how many a batch
// holds: a lost record comes back within seconds, at one small script a second per node.
constexpr auto kCheckEvery = 1s;
constexpr std::size_t kSweepBatch = 1000;
// Random bytes: a node's name only has to be unique among the nodes, a failure member only among
// one millisecond's failures.
constexpr std::size_t kNodeNameBytes = 9;
constexpr std::size_t kFailureMemberBytes = 6;

StoreStatus failure_of(const Answer& a) {
  return a.status == Status::no_answer ? StoreStatus::unknown : StoreStatus::unavailable;
}

// A session whose desktop is on another node (or nowhere): watch requests go there. All this
// node knows of it is its id and, once a claim named it, its holder.
class RemoteSession final : public SessionHandle {
 public:
  RemoteSession(NodeMessenger& messenger, std::string id, NodeMessenger::Holder holder)
      : messenger_(messenger), id_(std::move(id)), holder_(std::move(holder)) {}

  const std::string& id() const override { return id_; }
  void pair_watch(std::string secret, std::function<void(CommandOutcome)> done) override {
    messenger_.forward(NodeOperation::pair, id_, holder_, secret_hash(secret), {}, std::move(done));
  }
  void submit(std::string secret, WatchCommand command, std::function<void(CommandOutcome)> done) override {
    messenger_.forward(NodeOperation::submit, id_, holder_, secret_hash(secret), std::move(command), std::move(done));
  }
  void leave(std::string secret, std::function<void(CommandOutcome)> done) override {
    messenger_.forward(NodeOperation::leave, id_, holder_, secret_hash(secret), {}, std::move(done));
  }
  // The holder keeps the session's own seat; a connection here holds one of its own.
  std::shared_ptr<WatchSeat> watch_seat() const override { return std::make_shared<WatchSeat>(); }

 private:
  NodeMessenger& messenger_;
  const std::string id_;
  const NodeMessenger::Holder holder_;
};

}  // namespace

struct RedisSessionStore::Creation {
  Factory make;
  Found done;
  std::int64_t code_ttl = 0;
  std::string id = random_token(kSessionIdBytes);
  int tries = 0;
};

RedisSessionStore::RedisSessionStore(net::io_context& io, const RelayConfig& config, const ClusterKeys& keys,
                                     std::shared_ptr<net::ssl::context> tls)
    : io_(io),
      config_(config),
      keys_(keys),
      node_(random_token(kNodeNameBytes)),
      tls_(std::move(tls)),
      redis_(io, config.store, tls_, config.store_timeout),
      messenger_(
          io, config, keys, redis_, node_, [this](const std::string& id) { return local_session(id); },
          [this](const std::string& id, const std::string& by) { let_go(id, by); }),
      check_strand_(net::make_strand(io)),
      check_timer_(check_strand_) {}

RedisSessionStore::~RedisSessionStore() = default;

void RedisSessionStore::start() {
  // Back after being unreachable (and empty if it restarted): every session is written again.
  redis_.start([this](bool first) {
    if (first) return net::post(check_strand_, [this] { check(); });
    write_back_all();
  });
  messenger_.start(tls_, [this] { write_back_all(); });
}

std::vector<std::string> RedisSessionStore::code_keys(const std::string& code) const {
  std::vector<std::string> out{schema::code_key(code.empty() ? std::string() : keys_.code_id(code))};
  if (config_.legacy_nodes && !code.empty()) out.push_back(schema::code_key(code));
  return out;
}

std::optional<std::int64_t> RedisSessionStore::away_ttl(const SessionState& state, bool attached) const {
  if (attached) return std::nullopt;
  auto left = state.expires_at - unix_millis_now();
  return std::max<std::int64_t>(1, std::min<std::int64_t>(left, config_.resume_window.count() + kAwayMargin));
}

schema::ChangedArgs RedisSessionStore::changed_args(const SessionState& state, bool attached) const {
  return {.node = node_,
          .watch_hash = state.watch_hash,
          .code_used = state.pairing_code.empty(),
          .expires_at = state.expires_at,
          .away_ttl = away_ttl(state, attached)};
}

void RedisSessionStore::create(const Factory& make, Clock::time_point code_expires, Found done) {
  {
    std::lock_guard lock(mutex_);
    if (local_.size() >= config_.max_sessions) return done(StoreStatus::full, nullptr);
  }
  auto job = std::make_shared<Creation>();
  job->make = make;
  job->done = std::move(done);
  job->code_ttl = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(code_expires - Clock::now()).count());
  try_create(std::move(job));
}

void RedisSessionStore::try_create(std::shared_ptr<Creation> job) {
  std::string code = random_pairing_code();
  auto session = job->make(job->id, code);
  SessionState state = session->state();
  auto now = unix_millis_now();
  state.pairing_code_expires_at = now + job->code_ttl;
  state.expires_at = now + config_.session_ttl.count();
  auto keys = code_keys(code);
  keys.insert(keys.begin() + 1, schema::session_key(job->id));
  schema::CreateArgs args{.id = job->id,
                          .node = node_,
                          .resume_hash = state.resume_hash,
                          .code_id = keys_.code_id(code),
                          .sealed_code = keys_.seal_code(code, job->id),
                          .legacy_code = config_.legacy_nodes ? code : std::string(),
                          .code_expires_at = state.pairing_code_expires_at,
                          .expires_at = state.expires_at,
                          .code_ttl = job->code_ttl};
  redis_.eval(schema::kCreate, std::move(keys), args.argv(), [this, job, session, state](Answer a) {
    if (!a.good()) return job->done(failure_of(a), nullptr);
    if (a.reply.integer() == 1) {
      {
        std::lock_guard lock(mutex_);
        local_[state.id] = Local{.session = session, .state = state, .attached = true};
      }
      return job->done(StoreStatus::done, session);
    }
    if (++job->tries < kCodeTries) return try_create(job);
    job->done(StoreStatus::full, nullptr);
  });
}

std::shared_ptr<Session> RedisSessionStore::local_session(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = local_.find(id);
  return it == local_.end() ? nullptr : it->second.session;
}

std::shared_ptr<SessionHandle> RedisSessionStore::find(std::string_view id) {
  if (auto s = local_session(std::string(id))) return s;
  // Whether it exists and where is asked when a request is sent, in the same step.
  return std::make_shared<RemoteSession>(messenger_, std::string(id), NodeMessenger::Holder{});
}

void RedisSessionStore::find_for_resume(const std::string& id, const std::string& resume_token, Found done) {
  if (auto s = local_session(id)) return done(StoreStatus::done, s);
  redis_.eval(
      schema::kTake, {schema::session_key(id), std::string(schema::kEpochKey), std::string(schema::kRecoveringKey)},
      schema::TakeArgs{.node = node_, .resume_hash = secret_hash(resume_token)}.argv(),
      [this, id, done = std::move(done)](Answer a) {
        if (!a.good()) return done(failure_of(a), nullptr);
        if (a.reply.nil()) return done(StoreStatus::done, nullptr);
        auto r = schema::TakenRecord::read(a.reply);
        // Lost with Redis's data and not written back yet: ask again shortly.
        if (!r) return done(StoreStatus::unavailable, nullptr);
        // Sealed by a node of this release; in clear from one of the previous release.
        std::string code = r->legacy_code;
        if (!r->sealed_code.empty()) code = keys_.unseal_code(r->sealed_code, id).value_or(std::string());
        SessionState state{.id = id,
                           .pairing_code = code,
                           .resume_hash = r->resume_hash,
                           .watch_hash = r->watch_hash,
                           .pairing_code_expires_at = r->code_expires_at,
                           .expires_at = r->expires_at};
        auto session = std::make_shared<Session>(io_, config_, *this, state);
        {
          std::lock_guard lock(mutex_);
          auto [it, inserted] = local_.try_emplace(id, Local{.session = session, .state = state, .attached = true});
          if (!inserted) return done(StoreStatus::done, it->second.session);
        }
        session->adopt();
        if (r->node != node_) {
          messenger_.release(id, NodeMessenger::Holder{r->node, r->sealing_node == r->node});
        }
        done(StoreStatus::done, session);
      });
}

void RedisSessionStore::claim_code(const std::string& code, const std::string& address, AttemptLimiter& limiter,
                                   std::function<void(Claim)> done) {
  auto now = unix_millis_now();
  auto codes = code_keys(code);
  std::vector<std::string> keys{codes[0], schema::attempts_key(address), std::string(schema::kGlobalAttemptsKey),
                                std::string(schema::kEpochKey), std::string(schema::kRecoveringKey)};
  if (codes.size() > 1) keys.push_back(codes[1]);
  // Each failure is its own member, also when two land in the same millisecond.
  schema::ClaimArgs args{.now = now,
                         .window = limiter.window().count(),
                         .per_address = static_cast<std::int64_t>(limiter.per_address()),
                         .global = static_cast<std::int64_t>(limiter.global()),
                         .failure_member = std::to_string(now) + ":" + random_token(kFailureMemberBytes)};
  redis_.eval(schema::kClaim, std::move(keys), args.argv(), [this, done = std::move(done)](Answer a) {
    using K = Claim::Kind;
    if (!a.good()) {
      return done(Claim{a.status == Status::no_answer ? K::unknown : K::unavailable, nullptr, {}});
    }
    const std::string what = a.reply.at(0).str();
    if (what == "wait") return done(Claim{K::too_many_attempts, nullptr, 1ms * a.reply.at(1).integer()});
    if (what == "lost") return done(Claim{K::unavailable, nullptr, {}});
    if (what != "claimed") return done(Claim{K::wrong_code, nullptr, {}});
    std::string id = a.reply.at(1).str();
    std::string node = a.reply.at(2).str();
    if (auto s = local_session(id)) return done(Claim{K::claimed, s, {}});
    NodeMessenger::Holder holder{node, a.reply.at(3).str() == node};
    done(Claim{K::claimed, std::make_shared<RemoteSession>(messenger_, id, holder), {}});
  });
}

void RedisSessionStore::remove(std::string_view id) {
  forget(id);
  // When Redis cannot be reached the record expires with the session anyway.
  redis_.eval(schema::kRemove, {schema::session_key(id)},
              schema::RemoveArgs{.node = node_, .id = std::string(id)}.argv(), [](const Answer&) {});
}

void RedisSessionStore::forget(std::string_view id) {
  std::lock_guard lock(mutex_);
  local_.erase(std::string(id));
}

void RedisSessionStore::let_go(const std::string& id, const std::string&) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mutex_);
    auto it = local_.find(id);
    if (it == local_.end()) return;
    s = it->second.session;
    local_.erase(it);
  }
  s->let_go();
}

void RedisSessionStore::session_changed(const SessionState& state, bool desktop_attached) {
  {
    std::lock_guard lock(mutex_);
    auto it = local_.find(state.id);
    if (it == local_.end()) return;
    it->second.state = state;
    it->second.attached = desktop_attached;
  }
  redis_.eval(schema::kChanged, {schema::session_key(state.id)}, changed_args(state, desktop_attached).argv(),
              [this, id = state.id](const Answer& a) {
                // The record is gone though this node holds the session: Redis lost it.
                if (a.good() && a.reply.integer() == -1) write_back_one(id);
              });
}

void RedisSessionStore::write_back_one(const std::string& id) {
  std::optional<Local> l;
  {
    std::lock_guard lock(mutex_);
    if (auto it = local_.find(id); it != local_.end()) l = it->second;
  }
  if (l) write_back(*l);
}

void RedisSessionStore::write_back(const Local& l) {
  const SessionState& s = l.state;
  auto keys = code_keys(s.pairing_code);
  keys.insert(keys.begin(), schema::session_key(s.id));
  bool code = !s.pairing_code.empty();
  schema::WriteBackArgs args{.node = node_,
                             .resume_hash = s.resume_hash,
                             .watch_hash = s.watch_hash,
                             .code_id = code ? keys_.code_id(s.pairing_code) : std::string(),
                             .sealed_code = code ? keys_.seal_code(s.pairing_code, s.id) : std::string(),
                             .legacy_code = config_.legacy_nodes ? s.pairing_code : std::string(),
                             .code_expires_at = s.pairing_code_expires_at,
                             .expires_at = s.expires_at,
                             .id = s.id,
                             .now = unix_millis_now(),
                             .away_ttl = away_ttl(s, l.attached)};
  redis_.eval(schema::kWriteBack, std::move(keys), args.argv(), [](const Answer&) {});
}

std::vector<RedisSessionStore::Local> RedisSessionStore::locals() {
  std::lock_guard lock(mutex_);
  std::vector<Local> out;
  out.reserve(local_.size());
  for (const auto& [id, l] : local_) out.push_back(l);
  return out;
}

void RedisSessionStore::write_back_all() {
  for (const auto& l : locals()) write_back(l);
}

void RedisSessionStore::hand_over() {
  // Each record now lives only as long as a desktop has to resume it elsewhere.
  for (const auto& l : locals()) {
    redis_.eval(schema::kChanged, {schema::session_key(l.state.id)}, changed_args(l.state, false).argv(),
                [](const Answer&) {});
  }
}

std::size_t RedisSessionStore::size() {
  std::lock_guard lock(mutex_);
  return local_.size();
}

std::vector<std::shared_ptr<Session>> RedisSessionStore::all() {
  std::vector<std::shared_ptr<Session>> out;
  for (auto& l : locals()) out.push_back(std::move(l.session));
  return out;
}

void RedisSessionStore::check_soon() {
  check_timer_.expires_after(kCheckEvery);
  check_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) check();
  });
}

// Once a second: has Redis lost everything (the epoch changed), and are the next sessions of the
// sweep still there? The sweep covers sessions whose desktop is here; the others come back with
// their desktop, or with the next loss of everything.
void RedisSessionStore::check() {
  schema::EpochArgs args{
      .now = unix_millis_now(), .last_seen = epoch_, .recovery_window = schema::kRecoveryWindow.count()};
  redis_.eval(schema::kEpoch, {std::string(schema::kEpochKey), std::string(schema::kRecoveringKey)}, args.argv(),
              [this](Answer a) {
                net::post(check_strand_, [this, a = std::move(a)] {
                  if (!a.good()) return;
                  bool lost = !epoch_.empty() && epoch_ != a.reply.str();
                  epoch_ = a.reply.str();
                  if (lost) write_back_all();
                });
              });
  if (to_sweep_.empty()) {
    for (const auto& l : locals()) {
      if (l.attached) to_sweep_.push_back(l.state.id);
    }
  }
  std::vector<std::string> batch;
  std::vector<std::string> keys;
  while (!to_sweep_.empty() && batch.size() < kSweepBatch) {
    batch.push_back(std::move(to_sweep_.back()));
    to_sweep_.pop_back();
    keys.push_back(schema::session_key(batch.back()));
  }
  if (!batch.empty()) {
    redis_.eval(schema::kMissing, std::move(keys), {}, [this, batch = std::move(batch)](const Answer& a) {
      if (!a.good()) return;
      for (std::size_t i = 0; i < a.reply.size(); ++i) {
        auto at = static_cast<std::size_t>(a.reply.at(i).integer());
        if (at >= 1 && at <= batch.size()) write_back_one(batch[at - 1]);
      }
    });
  }
  check_soon();
}

}  // namespace cuevane::relay
