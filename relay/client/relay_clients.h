// Small blocking clients for both sides of the relay, for the watch simulator, the tests and
// people poking at a relay. Each call is bounded by the client's timeout. Not thread-safe: one
// client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "protocol/relay.h"

namespace cuevane::relay {

struct HttpReply {
  int status = 0;
  nlohmann::json body;  // discarded when the body is not JSON
  std::string raw_body;
  std::string retry_after;  // the Retry-After header, if any
};

// "http://host:port" (or just "host:port") into its parts; only plain http, since the relay is
// reached through a TLS terminator that speaks https for it.
struct RelayAddress {
  std::string host;
  std::uint16_t port = 0;
};
Result<RelayAddress> parse_relay_address(std::string_view url);

class WatchClient {
 public:
  WatchClient(RelayAddress address, std::chrono::milliseconds timeout);
  ~WatchClient();
  WatchClient(const WatchClient&) = delete;
  WatchClient& operator=(const WatchClient&) = delete;

  Result<HttpReply> pair(std::string_view code);
  Result<HttpReply> send(std::string_view token, const WatchCommand& command);
  Result<HttpReply> leave(std::string_view token);
  // Any request on the kept-alive connection (reconnecting when the relay closed it).
  Result<HttpReply> request(std::string_view method, std::string_view target, std::string_view body,
                            std::string_view token = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class DesktopClient {
 public:
  explicit DesktopClient(std::chrono::milliseconds timeout);
  ~DesktopClient();
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;

  // `source`: the local address to connect from (tests spread clients over 127.0.0.0/8).
  Result<Ok> connect(const RelayAddress& address, std::string_view source = {});
  Result<Ok> send(std::string_view text);
  // The next message from the relay, waiting at most `wait`; an error when none came or the
  // connection closed.
  Result<std::string> receive(std::chrono::milliseconds wait);
  Result<DesktopEvent> receive_event(std::chrono::milliseconds wait);
  // Whether the relay closed the connection (after receive drained everything it sent).
  bool closed() const;
  // Drops the TCP connection without a close handshake, like a network failure.
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cuevane::relay
