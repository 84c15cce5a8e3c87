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
#include "relay/admission.h"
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
  Admission& admission;
};

class RelayServer {
 public:
  explicit RelayServer(RelayContext& ctx);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  // Binds and starts accepting; the bound endpoint tells which port "0" became.
  Result<boost::asio::ip::tcp::endpoint> listen();
  // Stops accepting and ends every session, telling connected desktops; call from any thread.
  void shutdown();

 private:
  void accept();
  void admit(boost::asio::ip::tcp::socket socket);
  void shed_one();

  RelayContext& ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  int spare_fd_ = -1;  // given up to accept-and-close when the process is out of descriptors
};

// Starts serving one accepted socket holding the connection slot `ticket` (defined with the
// HTTP connection); `key` is the client's address key, empty behind a trusted proxy.
void serve_http(RelayContext& ctx, boost::asio::ip::tcp::socket socket, Admission::Ticket ticket, std::string key);

}  // namespace cuevane::relay
