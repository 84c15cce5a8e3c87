#include "relay/redis_connection.h"

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

namespace cuevane::relay {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

Result<std::shared_ptr<ssl::context>> redis_tls_context(const StoreAddress& address) {
  if (!address.tls) return std::shared_ptr<ssl::context>();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (address.ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(address.ca_file, ec);
    if (ec) return Err{"--store-ca-file: cannot read \"" + address.ca_file + "\": " + ec.message()};
  }
  return ctx;
}

RedisConnection::RedisConnection(RedisStrand strand, const StoreAddress& address, std::shared_ptr<ssl::context> tls,
                                 OnReply on_reply, OnClosed on_closed)
    : strand_(strand),
      address_(address),
      tls_context_(std::move(tls)),
      resolver_(strand),
      open_timer_(strand),
      on_reply_(std::move(on_reply)),
      on_closed_(std::move(on_closed)) {
  if (tls_context_) {
    tls_.emplace(strand, *tls_context_);
  } else {
    plain_.emplace(strand);
  }
}

template <typename F>
void RedisConnection::with_stream(F&& f) {
  if (tls_) {
    f(*tls_);
  } else {
    f(*plain_);
  }
}

void RedisConnection::open(std::chrono::milliseconds timeout, std::function<void(bool)> done) {
  opened_ = std::move(done);
  open_timer_.expires_after(timeout);
  open_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && self->opened_) self->fail();
  });
  resolver_.async_resolve(
      address_.host, std::to_string(address_.port),
      [self = shared_from_this()](boost::system::error_code ec, const tcp::resolver::results_type& results) {
        if (ec || self->closed_) return self->fail();
        tcp::socket& socket = self->tls_ ? self->tls_->next_layer() : *self->plain_;
        net::async_connect(socket, results, [self](boost::system::error_code ec2, const tcp::endpoint&) {
          if (ec2 || self->closed_) return self->fail();
          boost::system::error_code ignored;
          (self->tls_ ? self->tls_->next_layer() : *self->plain_).set_option(tcp::no_delay(true), ignored);
          if (!self->tls_) return self->connected();
          // The certificate must name the host we asked for; SNI only for names, never addresses.
          boost::system::error_code not_an_address;
          net::ip::make_address(self->address_.host, not_an_address);
          if (not_an_address) SSL_set_tlsext_host_name(self->tls_->native_handle(), self->address_.host.c_str());
          self->tls_->set_verify_mode(ssl::verify_peer);
          self->tls_->set_verify_callback(ssl::host_name_verification(self->address_.host));
          self->tls_->async_handshake(ssl::stream_base::client, [self](boost::system::error_code ec3) {
            if (ec3 || self->closed_) return self->fail();
            self->connected();
          });
        });
      });
}

void RedisConnection::connected() {
  // Logged in, on the right database, and answering: only then is the connection of use.
  std::string hello;
  if (!address_.password.empty()) {
    hello += resp_command(address_.user.empty() ? std::vector<std::string>{"AUTH", address_.password}
                                                : std::vector<std::string>{"AUTH", address_.user, address_.password});
    ++greetings_left_;
  }
  if (address_.db != 0) {
    hello += resp_command({"SELECT", std::to_string(address_.db)});
    ++greetings_left_;
  }
  hello += resp_command({"PING"});
  ++greetings_left_;
  read();
  write(std::move(hello));
}

void RedisConnection::read() {
  read_buffer_.resize(16384);
  with_stream([this](auto& stream) {
    stream.async_read_some(net::buffer(read_buffer_),
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                             if (ec || self->closed_) return self->fail();
                             self->parser_.feed(std::string_view(self->read_buffer_.data(), n));
                             for (;;) {
                               auto next = self->parser_.next();
                               if (!next) return self->fail();
                               if (!*next) break;
                               if (self->greetings_left_ > 0) {
                                 if ((*next)->is_error()) return self->fail();
                                 if (--self->greetings_left_ == 0) {
                                   self->open_timer_.cancel();
                                   auto done = std::move(self->opened_);
                                   self->opened_ = nullptr;
                                   done(true);
                                 }
                               } else {
                                 self->on_reply_(std::move(**next));
                               }
                               if (self->closed_) return;
                             }
                             self->read();
                           });
  });
}

void RedisConnection::write(std::string bytes) {
  if (closed_) return;
  outbox_ += bytes;
  flush();
}

void RedisConnection::flush() {
  if (closed_ || !writing_.empty() || outbox_.empty()) return;
  writing_.swap(outbox_);
  with_stream([this](auto& stream) {
    net::async_write(stream, net::buffer(writing_),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec || self->closed_) return self->fail();
                       self->writing_.clear();
                       self->flush();
                     });
  });
}

void RedisConnection::close() {
  closed_ = true;
  opened_ = nullptr;
  boost::system::error_code ignored;
  open_timer_.cancel();
  resolver_.cancel();
  (tls_ ? tls_->next_layer() : *plain_).close(ignored);
}

void RedisConnection::fail() {
  if (closed_) return;
  auto opened = std::move(opened_);
  close();
  if (opened) {
    opened(false);
  } else if (on_closed_) {
    on_closed_();
  }
}

}  // namespace cuevane::relay
