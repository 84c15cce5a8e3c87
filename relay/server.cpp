#include "relay/server.h"

#include <chrono>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "protocol/relay.h"
#include "relay/faults.h"
#include "relay/forwarded_for.h"
#include "relay/session.h"

namespace cuevane::relay {
namespace net = boost::asio;
using tcp = net::ip::tcp;

RelayServer::RelayServer(RelayContext& ctx)
    : ctx_(ctx),
      acceptor_(net::make_strand(ctx.io)),
      retry_timer_(acceptor_.get_executor()),
      spare_fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

RelayServer::~RelayServer() {
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

Result<tcp::endpoint> RelayServer::listen() {
  boost::system::error_code ec;
  std::string host = ctx_.config.host == "localhost" ? "127.0.0.1" : ctx_.config.host;
  auto address = net::ip::make_address(host, ec);
  if (ec) return Err{"--listen needs an IP address, got \"" + ctx_.config.host + "\""};
  tcp::endpoint endpoint(address, ctx_.config.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return Err{"cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
               ec.message()};
  auto bound = acceptor_.local_endpoint(ec);
  if (ec) return Err{"cannot read the bound address: " + ec.message()};
  accept();
  return bound;
}

void RelayServer::accept() {
  // Each connection gets its own strand, so its handlers never run concurrently.
  acceptor_.async_accept(net::make_strand(ctx_.io), [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      if (ec == net::error::no_descriptors) shed_one();
      // Out of descriptors or memory: retrying at once would spin, so pause briefly.
      retry_timer_.expires_after(std::chrono::milliseconds(100));
      retry_timer_.async_wait([this](boost::system::error_code) { accept(); });
      return;
    }
    try {
      admit(std::move(socket));
    } catch (...) {
      note_fault(std::current_exception());  // the socket closes with it; the listener goes on
    }
    accept();
  });
}

void RelayServer::admit(tcp::socket socket) {
  boost::system::error_code ec;
  // A trusted proxy's connections carry other clients: the client's address is only known from
  // the first request, and the connection counts against it from there.
  auto peer = socket.remote_endpoint(ec);
  std::string key;
  if (ec) {
    key = "unknown";
  } else if (!trusts_forwarded_for(ctx_.config, peer.address())) {
    key = address_key(peer.address().to_string());
  }
  auto ticket = ctx_.admission.open_connection(key);
  if (!ticket) {
    // Refused at once, which frees the descriptor for a client that is within its limits.
    socket.close(ec);
  } else {
    socket.set_option(tcp::no_delay(true), ec);
    serve_http(ctx_, std::move(socket), std::move(ticket), std::move(key));
  }
}

// The process ran out of descriptors: drop the spare one, take the waiting connection off the
// queue and close it, then keep the spare again. Otherwise the queue never drains while full.
void RelayServer::shed_one() {
  if (spare_fd_ < 0) return;
  ::close(spare_fd_);
  int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void RelayServer::shutdown() {
  net::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    retry_timer_.cancel();
    acceptor_.close(ignored);
    if (spare_fd_ >= 0) ::close(spare_fd_);
    spare_fd_ = -1;
  });
  // With a shared store the sessions outlive this node: its desktops see their connection drop
  // and resume on another node, keeping their watches (an upgrade in the middle of a talk).
  if (ctx_.store.shared()) return ctx_.store.hand_over();
  for (auto& session : ctx_.store.all()) session->end(std::string(end_reason::kShutdown));
}

}  // namespace cuevane::relay
