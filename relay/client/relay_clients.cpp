/*
 * Talks to a relay from either side by running Boost.Asio operations on a private io_context and
 * blocking until they finish. On the watch side, pair, send and leave all go through request into
 * one HTTP exchange over a kept-alive connection that is opened on demand. The desktop side has to
 * connect first; from then on one WebSocket read stays pending until the connection fails, and
 * messages that arrive during a call are queued for receive. There is no background thread, so
 * handlers run only inside these calls and share state without locks.
 */
#include "relay/client/relay_clients.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace cuevane::relay {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

Result<RelayAddress> parse_relay_address(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) == 0) url.remove_prefix(kScheme.size());
  if (url.rfind("https://", 0) == 0) return Err{"https is served by the TLS terminator; give the relay's http address"};
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return Err{"relay address must be host:port"};
  RelayAddress a;
  a.host = std::string(url.substr(0, colon));
  if (a.host.size() > 2 && a.host.front() == '[') a.host = a.host.substr(1, a.host.size() - 2);
  unsigned long port = 0;
  std::string port_text(url.substr(colon + 1));
  // The digits-only test runs before std::stoul, which would otherwise accept leading spaces, a
  // sign or trailing text. Port 0 is refused because nothing can be reached there.
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(port_text)) == 0 || port > 65535) {
    return Err{"relay address has no valid port"};
  }
  a.port = static_cast<std::uint16_t>(port);
  return a;
}

namespace {

// Runs the io_context until `done` or the deadline; the caller's operation has its own timer.
template <typename Pred>
bool run_until(net::io_context& io, Pred done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    // An io_context that runs out of work stops, and a stopped one returns at once without running
    // handlers, so it has to be restarted before newly started operations can complete.
    if (io.stopped()) io.restart();
    // Runs at most one handler before `done` is checked again, so the loop ends right after the
    // handler that satisfies it. A return of 0 before the deadline only means there was no work,
    // and the loop goes on.
    if (io.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) return done();
  }
  return true;
}

// No name lookup happens here: the callers hand the result to make_address, which takes only
// literal addresses, so localhost is mapped by hand to IPv4 loopback.
std::string host_for_connect(const std::string& host) { return host == "localhost" ? "127.0.0.1" : host; }

}  // namespace

// ---- watch side -------------------------------------------------------------------------

struct WatchClient::Impl {
  RelayAddress address;
  std::chrono::milliseconds timeout;
  // Declared before the stream so that it is destroyed after it; the stream must not outlive its
  // io_context.
  net::io_context io;
  // Empty means not connected. Resetting it is how a broken or finished connection is dropped, and
  // the next exchange then opens a new one.
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;

  // An open socket only means this side has not closed it. A connection the relay has ended shows
  // up as an error in exchange, which then retries.
  Result<Ok> ensure_connected() {
    if (stream && stream->socket().is_open()) return Ok{};
    stream.emplace(io);
    boost::system::error_code ec;
    auto addr = net::ip::make_address(host_for_connect(address.host), ec);
    if (ec) return Err{"relay host must be an IP address: " + address.host};
    bool finished = false;
    // The stream's own timer normally ends the attempt. The loop's deadline is twice as long, so
    // with a timeout of 5 s the handler reports the timeout at 5 s and the loop gives up at 10 s
    // only if no handler ran.
    stream->expires_after(timeout);
    stream->async_connect(tcp::endpoint(addr, address.port), [&](beast::error_code e) {
      ec = e;
      finished = true;
    });
    run_until(
        io, [&] { return finished; }, std::chrono::steady_clock::now() + timeout * 2);
    if (finished && !ec) stream->socket().set_option(tcp::no_delay(true), ec);
    if (!finished || ec) {
      stream.reset();
      return Err{"cannot connect to the relay: " + (ec ? ec.message() : std::string("timed out"))};
    }
    // Bytes left over from the previous connection would be parsed as the start of the next
    // response.
    buffer.consume(buffer.size());
    return Ok{};
  }

  // Takes the request by reference because it must stay alive during the write and is sent again
  // unchanged on a retry. The retry passes false, so there is at most one.
  Result<HttpReply> exchange(http::request<http::string_body>& req, bool retry) {
    if (auto c = ensure_connected(); !c) return Err{c.error()};
    beast::error_code ec;
    bool finished = false;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    // Set once for both steps: the write and the read of the answer share this one timeout.
    stream->expires_after(timeout);
    http::async_write(*stream, req, [&](beast::error_code e, std::size_t) {
      if (e) {
        ec = e;
        finished = true;
        return;
      }
      http::async_read(*stream, buffer, parser, [&](beast::error_code e2, std::size_t) {
        ec = e2;
        finished = true;
      });
    });
    run_until(
        io, [&] { return finished; }, std::chrono::steady_clock::now() + timeout * 2);
    if (!finished || ec) {
      // After a failure the stream may be halfway through a message, so it is never reused. This
      // also makes the retry below connect afresh.
      stream.reset();
      // A kept-alive connection the relay closed meanwhile: one fresh try.
      if (retry && finished &&
          (ec == http::error::end_of_stream || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
           ec == net::error::eof)) {
        return exchange(req, false);
      }
      return Err{"relay request failed: " + (ec ? ec.message() : std::string("timed out"))};
    }
    auto res = parser.release();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    reply.raw_body = res.body();
    reply.body = nlohmann::json::parse(reply.raw_body, nullptr, false);
    if (auto it = res.find(http::field::retry_after); it != res.end()) reply.retry_after = std::string(it->value());
    // The relay asked to close, so the next request must not try this connection.
    if (!res.keep_alive()) stream.reset();
    return reply;
  }
};

WatchClient::WatchClient(RelayAddress address, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->timeout = timeout;
}
WatchClient::~WatchClient() = default;

Result<HttpReply> WatchClient::request(std::string_view method, std::string_view target, std::string_view body,
                                       std::string_view token) {
  http::request<http::string_body> req;
  // The method must be a verb Beast knows, since setting an unknown one throws.
  req.method(http::string_to_verb(beast::string_view(method.data(), method.size())));
  req.target(beast::string_view(target.data(), target.size()));
  req.version(11);
  req.set(http::field::host, impl_->address.host);
  req.set(http::field::user_agent, "cuevane-watch");
  req.keep_alive(true);
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + std::string(token));
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
  }
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  return impl_->exchange(req, true);
}

Result<HttpReply> WatchClient::pair(std::string_view code) {
  return request("POST", kPairPath, nlohmann::json{{"pairingCode", code}}.dump());
}

Result<HttpReply> WatchClient::send(std::string_view token, const WatchCommand& command) {
  return request("POST", kCommandPath, command_to_json(command).dump(), token);
}

// The body is an empty object rather than nothing, so request still marks it as JSON.
Result<HttpReply> WatchClient::leave(std::string_view token) { return request("POST", kLeavePath, "{}", token); }

// ---- desktop side -----------------------------------------------------------------------

struct DesktopClient::Impl {
  std::chrono::milliseconds timeout;
  net::io_context io;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> inbox;
  // True until connect succeeds and again once the pending read fails; send refuses to write while
  // it is set.
  bool closed = true;

  // Starts the next read from the handler of the last, so exactly one is outstanding, as Beast
  // requires. An error ends the chain.
  void read_next() {
    ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        closed = true;
        return;
      }
      inbox.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      read_next();
    });
  }
};

DesktopClient::DesktopClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
}
DesktopClient::~DesktopClient() = default;

// Replaces any previous stream and discards its queued messages. The TCP connect and the WebSocket
// handshake run as one chain, and `finished` is set at its end or at the first error.
Result<Ok> DesktopClient::connect(const RelayAddress& address, std::string_view source) {
  auto& d = *impl_;
  d.ws.emplace(d.io);
  d.inbox.clear();
  d.buffer.consume(d.buffer.size());
  boost::system::error_code ec;
  auto addr = net::ip::make_address(host_for_connect(address.host), ec);
  if (ec) return Err{"relay host must be an IP address: " + address.host};
  bool finished = false;
  auto& tcp_layer = beast::get_lowest_layer(*d.ws);
  if (!source.empty()) {
    auto from = net::ip::make_address(std::string(source), ec);
    // The socket must be open before it can be bound, and async_connect then uses it as it is.
    // Port 0 lets the system pick the local port.
    if (!ec) tcp_layer.socket().open(from.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) tcp_layer.socket().bind(tcp::endpoint(from, 0), ec);
    if (ec) {
      d.ws.reset();
      return Err{"cannot connect from " + std::string(source) + ": " + ec.message()};
    }
  }
  tcp_layer.expires_after(d.timeout);
  tcp_layer.async_connect(tcp::endpoint(addr, address.port), [&](beast::error_code e) {
    if (e) {
      ec = e;
      finished = true;
      return;
    }
    tcp_layer.socket().set_option(tcp::no_delay(true), e);
    d.ws->async_handshake(address.host + ":" + std::to_string(address.port), std::string(kDesktopPath),
                          [&](beast::error_code e2) {
                            ec = e2;
                            finished = true;
                          });
  });
  run_until(
      d.io, [&] { return finished; }, std::chrono::steady_clock::now() + d.timeout * 2);
  if (!finished || ec) {
    d.ws.reset();
    return Err{"cannot open the desktop WebSocket: " + (ec ? ec.message() : std::string("timed out"))};
  }
  // Without this the connect timer would keep running and cut off the long-lived read that starts
  // below.
  tcp_layer.expires_never();
  d.closed = false;
  d.read_next();
  return Ok{};
}

Result<Ok> DesktopClient::send(std::string_view text) {
  auto& d = *impl_;
  if (!d.ws || d.closed) return Err{"not connected"};
  beast::error_code ec;
  bool finished = false;
  d.ws->text(true);
  d.ws->async_write(net::buffer(text.data(), text.size()), [&](beast::error_code e, std::size_t) {
    ec = e;
    finished = true;
  });
  // The stream's timer is off since connect, so this deadline is the only limit. Messages that
  // arrive meanwhile are queued by the pending read.
  if (!run_until(
          d.io, [&] { return finished; }, std::chrono::steady_clock::now() + d.timeout)) {
    return Err{"sending timed out"};
  }
  if (ec) return Err{"sending failed: " + ec.message()};
  return Ok{};
}

Result<std::string> DesktopClient::receive(std::chrono::milliseconds wait) {
  auto& d = *impl_;
  run_until(
      d.io, [&] { return !d.inbox.empty() || d.closed; }, std::chrono::steady_clock::now() + wait);
  // The queue is looked at before `closed`, so messages that came in ahead of a close are still
  // delivered.
  if (d.inbox.empty()) return Err{d.closed ? "connection closed" : "no message in time"};
  std::string text = std::move(d.inbox.front());
  d.inbox.pop_front();
  return text;
}

// A message that does not parse has already left the queue, so the next call moves on to the one
// after it.
Result<DesktopEvent> DesktopClient::receive_event(std::chrono::milliseconds wait) {
  auto text = receive(wait);
  if (!text) return Err{text.error()};
  return parse_desktop_event(*text);
}

// Changes only while another call runs the io_context, so polling this alone never notices a
// close.
bool DesktopClient::closed() const { return impl_->closed && impl_->inbox.empty(); }

// Leaves the inbox alone: messages received before the drop can still be read.
void DesktopClient::drop() {
  auto& d = *impl_;
  if (!d.ws) return;
  beast::get_lowest_layer(*d.ws).close();
  // Let the failed read complete so the stream can be destroyed cleanly.
  run_until(
      d.io, [&] { return d.closed; }, std::chrono::steady_clock::now() + d.timeout);
  d.ws.reset();
  d.closed = true;
}

}  // namespace cuevane::relay
