// cuevane-relay's network side: one listener, HTTP connections for watches (and for the
// WebSocket upgrade), WebSocket connections for desktops. Runs on an io_context served by
// several threads; each connection and each session has its own strand.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/result.h"
#include "relay/attempt_limiter.h"
#include "relay/config.h"
#include "relay/session_store.h"

namespace cuevane::relay {

// Everything a connection needs; outlives every connection (owned by main).
struct RelayContext {
  const RelayConfig& config;
  boost::asio::io_context& io;
  SessionStore& store;
  AttemptLimiter& limiter;
};

class RelayServer {
 public:
  explicit RelayServer(RelayContext& ctx);
  // Binds and starts accepting; the bound endpoint tells which port "0" became.
  Result<boost::asio::ip::tcp::endpoint> listen();
  // Stops accepting and ends every session, telling connected desktops; call from any thread.
  void shutdown();

 private:
  void accept();

  RelayContext& ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
};

// Starts serving one accepted socket (defined with the HTTP connection).
void serve_http(RelayContext& ctx, boost::asio::ip::tcp::socket socket);

}  // namespace cuevane::relay
