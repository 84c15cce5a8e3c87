// One connection to Redis on the relay's own io_context: TCP or TLS (rediss://), logged in
// (AUTH) and on its database, then a byte pipe out and a stream of replies in. Everything runs on
// the connection's strand; the owner (RedisClient, RedisSubscriber) matches replies to commands
// and decides what a silence means.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "relay/config.h"
#include "relay/resp.h"

namespace cuevane::relay {

using RedisStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The TLS settings for rediss://: Redis's certificate must chain to `address.ca_file` (or the
// system's CAs) and name the host. None for plain redis://.
Result<std::shared_ptr<boost::asio::ssl::context>> redis_tls_context(const StoreAddress& address);

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  using OnReply = std::function<void(RedisReply)>;
  using OnClosed = std::function<void()>;

  RedisConnection(RedisStrand strand, const StoreAddress& address, std::shared_ptr<boost::asio::ssl::context> tls,
                  OnReply on_reply, OnClosed on_closed);

  // Connects, shakes hands, logs in, selects the database and waits for Redis to answer a PING;
  // `done(true)` when all of it happened within `timeout`. Afterwards every reply goes to
  // `on_reply` in order, and `on_closed` runs once when the connection fails. On the strand.
  void open(std::chrono::milliseconds timeout, std::function<void(bool)> done);
  // Queues bytes (whole RESP commands) to be written after everything queued before. On the strand.
  void write(std::string bytes);
  // Closes without calling `on_closed`. On the strand.
  void close();

 private:
  template <typename F>
  void with_stream(F&& f);
  void connected();
  void read();
  void flush();
  void fail();

  RedisStrand strand_;
  const StoreAddress address_;
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
  boost::asio::ip::tcp::resolver resolver_;
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
  boost::asio::steady_timer open_timer_;
  OnReply on_reply_;
  OnClosed on_closed_;
  RespParser parser_;
  std::string read_buffer_;
  std::string outbox_;
  std::string writing_;
  int greetings_left_ = 0;  // replies to the login commands still to come
  std::function<void(bool)> opened_;
  bool closed_ = false;
};

}  // namespace cuevane::relay
