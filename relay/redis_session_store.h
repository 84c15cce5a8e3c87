// Sessions shared by several relay nodes through Redis. A session lives (timers, waiting
// commands, the desktop's connection) on the node its desktop is connected to; Redis holds what
// any node needs to find it, pair it or take it over: the pairing code (a key named by the code's
// keyed hash, whose TTL is the code's lifetime), the session's record (secrets as hashes only, the
// code sealed, expiring with the session) and which node holds it. Watch requests that land on
// another node travel to the holder through NodeMessenger.
//
// Redis is only ever asked asynchronously (RedisClient), so no I/O thread waits for it. When
// Redis loses its data without a disconnect (FLUSHALL, a failover to an empty replica), the
// holders notice (the epoch key changed, a record they update is missing, or the sweep of their
// sessions finds one gone) and write their sessions back within seconds; meanwhile a missing
// session or code is answered "try again", never "gone".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/cluster_keys.h"
#include "relay/config.h"
#include "relay/node_messenger.h"
#include "relay/redis_client.h"
#include "relay/redis_schema.h"
#include "relay/session.h"
#include "relay/session_store.h"

namespace cuevane::relay {

class RedisSessionStore final : public SessionStore {
 public:
  // `keys` outlives the store; `tls` is the context for rediss:// (none for redis://).
  RedisSessionStore(boost::asio::io_context& io, const RelayConfig& config, const ClusterKeys& keys,
                    std::shared_ptr<boost::asio::ssl::context> tls);
  ~RedisSessionStore() override;

  // Connects to Redis and listens on this node's channel, in the background.
  void start();
  const std::string& node() const { return node_; }

  void create(const Factory& make, Clock::time_point code_expires, Found done) override;
  std::shared_ptr<SessionHandle> find(std::string_view id) override;
  void find_for_resume(const std::string& id, const std::string& resume_token, Found done) override;
  void claim_code(const std::string& code, const std::string& address, AttemptLimiter& limiter,
                  std::function<void(Claim)> done) override;
  void remove(std::string_view id) override;
  void forget(std::string_view id) override;
  void session_changed(const SessionState& state, bool desktop_attached) override;
  bool shared() const override { return true; }
  void hand_over() override;
  std::size_t size() override;
  std::vector<std::shared_ptr<Session>> all() override;

 private:
  struct Local {
    std::shared_ptr<Session> session;
    SessionState state;
    bool attached = true;
  };
  struct Creation;

  void try_create(std::shared_ptr<Creation> job);
  std::shared_ptr<Session> local_session(const std::string& id);
  void let_go(const std::string& id, const std::string& by);
  std::vector<Local> locals();
  void write_back(const Local& l);
  void write_back_one(const std::string& id);
  void write_back_all();
  void check_soon();
  void check();
  // How long the record lives while the desktop is away; none while it is here.
  std::optional<std::int64_t> away_ttl(const SessionState& state, bool attached) const;
  // The holder's update of the record: the watch, whether the code is used, and its lifetime.
  redis_schema::ChangedArgs changed_args(const SessionState& state, bool attached) const;
  // The code's key, then (with legacy nodes) its clear key, as the previous release named it.
  std::vector<std::string> code_keys(const std::string& code) const;

  boost::asio::io_context& io_;
  const RelayConfig& config_;
  const ClusterKeys& keys_;
  const std::string node_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  RedisClient redis_;
  NodeMessenger messenger_;
  std::mutex mutex_;
  std::unordered_map<std::string, Local> local_;
  // The periodic check (on its own strand): the epoch last seen, and the sessions still to sweep.
  RedisStrand check_strand_;
  boost::asio::steady_timer check_timer_;
  std::string epoch_;
  std::vector<std::string> to_sweep_;
};

}  // namespace cuevane::relay
