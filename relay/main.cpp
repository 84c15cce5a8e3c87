// cuevane-relay: meets desktops (WebSocket) and watches (HTTP JSON) by pairing code.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/json_line.h"
#include "relay/admission.h"
#include "relay/attempt_limiter.h"
#include "relay/cluster_keys.h"
#include "relay/config.h"
#include "relay/faults.h"
#include "relay/memory_session_store.h"
#include "relay/redis_connection.h"
#include "relay/redis_session_store.h"
#include "relay/secret_file.h"
#include "relay/server.h"

int main(int argc, char** argv) {
  using namespace cuevane::relay;
  namespace net = boost::asio;

  auto parsed = parse_relay_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::cerr << "cuevane-relay: " << parsed.error() << "\n";
    return 2;
  }
  if (parsed->help) {
    std::cout << relay_usage();
    return 0;
  }
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (auto loaded = load_secrets(parsed->config, credentials != nullptr ? credentials : ""); !loaded) {
    std::cerr << "cuevane-relay: " << loaded.error() << "\n";
    return 2;
  }
  const RelayConfig config = parsed->config;
  // Every session holds two sockets; the common soft limit of 1024 descriptors would cap a
  // relay at a few hundred sessions for no reason.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  unsigned threads = config.threads != 0 ? config.threads : std::max(1u, std::thread::hardware_concurrency());

  // Descriptors beyond the connection cap stay free for the listener, the spare used to refuse
  // connections when out of them, and whatever the process itself opens.
  constexpr std::size_t kReservedDescriptors = 64;
  std::size_t max_connections = config.max_connections;
  if (rlimit lim{}; max_connections == 0 && getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    max_connections = lim.rlim_cur > 2 * kReservedDescriptors ? lim.rlim_cur - kReservedDescriptors : lim.rlim_cur / 2;
  }
  Admission admission(AdmissionLimits{max_connections, config.max_connections_per_address, sessions_per_address(config),
                                      config.session_creations_per_address, config.session_creation_window});

  net::io_context io(static_cast<int>(threads));
  // With a shared store the budgets live in Redis, with these numbers.
  AttemptLimiter limiter(config.pair_attempts, config.pair_failures_global, config.pair_window);
  const ClusterKeys keys(config.cluster_secret);
  std::unique_ptr<SessionStore> store_owner;
  if (config.store.shared()) {
    auto tls = redis_tls_context(config.store);
    if (!tls) {
      std::cerr << "cuevane-relay: " << tls.error() << "\n";
      return 2;
    }
    auto shared = std::make_unique<RedisSessionStore>(io, config, keys, *tls);
    shared->start();
    // Never the password: only where the store is.
    std::cerr << "cuevane-relay: sharing sessions through " << (config.store.tls ? "rediss://" : "redis://")
              << config.store.host << ":" << config.store.port << "/" << config.store.db << " as node "
              << shared->node() << (config.legacy_nodes ? ", exchanging unsealed messages with legacy nodes" : "")
              << "\n";
    store_owner = std::move(shared);
  } else {
    store_owner = std::make_unique<MemorySessionStore>(config.max_sessions);
  }
  SessionStore& store = *store_owner;
  RelayContext ctx{config, io, store, limiter, admission};
  RelayServer server(ctx);
  auto bound = server.listen();
  if (!bound) {
    std::cerr << "cuevane-relay: " << bound.error() << "\n";
    return 1;
  }
  nlohmann::ordered_json ready{
      {"type", "listening"}, {"address", bound->address().to_string()}, {"port", bound->port()}};
  std::cout << cuevane::to_json_line(ready) << std::flush;
  std::cerr << "cuevane-relay: listening on " << bound->address().to_string() << ":" << bound->port() << " with "
            << threads << " threads (plain HTTP; terminate TLS in front of it)\n";

  // On SIGINT/SIGTERM: stop accepting, tell every desktop its session ended, give the writes a
  // moment, then stop.
  net::signal_set signals(io, SIGINT, SIGTERM);
  net::steady_timer grace(io);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    server.shutdown();
    grace.expires_after(std::chrono::milliseconds(200));
    grace.async_wait([&](boost::system::error_code) { io.stop(); });
  });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { run_contained(io); });
  run_contained(io);
  for (auto& t : pool) t.join();
  std::cerr << "cuevane-relay: stopped\n";
  return 0;
}
