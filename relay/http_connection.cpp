// The watch's side of the relay: small JSON requests over HTTP/1.1, each answered with JSON.
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/range/iterator_range.hpp>

#include "relay/desktop_connection.h"
#include "relay/faults.h"
#include "relay/forwarded_for.h"
#include "relay/remote_page.h"
#include "relay/secure_random.h"
#include "relay/server.h"
#include "relay/session.h"

namespace cuevane::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ojson = nlohmann::ordered_json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The request line and headers at most; a chunked body's trailer is held to the same size,
// since it is read into the same bounded buffer (see buffer_).
constexpr std::uint32_t kHeaderLimit = 8192;

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// "Bearer <sessionId>.<secret>" split into its two halves; none for anything else.
std::optional<std::pair<std::string, std::string>> bearer_token(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  constexpr std::string_view kScheme = "Bearer ";
  if (v.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(v[i])) != std::tolower(static_cast<unsigned char>(kScheme[i]))) {
      return std::nullopt;
    }
  }
  std::string token = trim(v.substr(kScheme.size()));
  auto dot = token.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= token.size()) return std::nullopt;
  return std::make_pair(token.substr(0, dot), token.substr(dot + 1));
}

// Whether every transfer coding of the request is "chunked" (a body compressed in transit, say,
// could not be read as JSON).
bool only_chunked(const Request& req) {
  for (const auto& field : req) {
    if (field.name() != http::field::transfer_encoding) continue;
    for (auto coding : http::token_list{field.value()}) {
      if (!beast::iequals(coding, "chunked")) return false;
    }
  }
  return true;
}

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(RelayContext& ctx, net::ip::tcp::socket socket, Admission::Ticket ticket, std::string key)
      : ctx_(ctx),
        stream_(std::move(socket)),
        tickets_{std::move(ticket), nullptr, nullptr},
        key_(std::move(key)),
        forwarded_(key_.empty()) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? std::string("unknown") : ep.address().to_string();
  }

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { contain(*self, [&] { self->read(); }); });
  }

  // Closes the connection after a fault in one of its handlers.
  void abort() { close(); }

 private:
  void read() {
    // Waiting for a request, this connection may be closed to make room for a newcomer, unless
    // it is the kept-alive connection of a paired watch.
    if (!seat_ || !seat_->held_by(id_)) {
      seat_.reset();
      idle_ = ctx_.admission.evictable(Admission::Evictable::waiting_request,
                                       [weak = weak_from_this(), ex = stream_.get_executor()] {
                                         net::post(ex, [weak] {
                                           if (auto self = weak.lock()) self->close();
                                         });
                                       });
    }
    parser_.emplace();
    parser_->body_limit(ctx_.config.max_body);
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(ctx_.config.request_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      contain(*self, [&] { self->on_read(ec); });
    });
  }

  void on_read(beast::error_code ec) {
    idle_.reset();
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      return close();
    }
    if (ec == http::error::body_limit) {
      return fail(http::status::payload_too_large, error_code::kBodyTooLarge,
                  "The request body is larger than " + std::to_string(ctx_.config.max_body) + " bytes.", false);
    }
    // A trailer that fills the whole buffer overflows it: it is answered as oversized headers.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return fail(http::status::request_header_fields_too_large, error_code::kHeadersTooLarge,
                  "The request headers are too large.", false);
    }
    if (ec)
      return fail(http::status::bad_request, error_code::kMalformedRequest, "The request is not valid HTTP/1.1.",
                  false);
    // Only HTTP/1.1 is spoken; a body whose last transfer coding is not chunked has no known
    // length, and a proxy may have framed it differently: both are refused and the connection
    // closes.
    bool unframed = parser_->get().count(http::field::transfer_encoding) != 0 && !parser_->chunked();
    request_ = parser_->release();
    if (request_.version() != 11 || unframed) {
      return fail(http::status::bad_request, error_code::kMalformedRequest, "The request is not valid HTTP/1.1.",
                  false);
    }
    if (!only_chunked(request_)) {
      return fail(http::status::not_implemented, error_code::kUnsupportedTransferCoding,
                  "The only transfer coding understood is chunked.", false);
    }
    client_ = peer_;
    if (forwarded_) {
      // From a trusted proxy: each request names its client; the connection counts against the
      // first one named.
      std::vector<std::string_view> lines;
      for (const auto& field : boost::make_iterator_range(request_.equal_range("X-Forwarded-For"))) {
        lines.emplace_back(field.value().data(), field.value().size());
      }
      auto named = forwarded_client(lines);
      if (!named) return fail(http::status::bad_request, error_code::kMalformedRequest, named.error().message, false);
      if (*named) client_ = **named;
      if (key_.empty()) {
        key_ = address_key(client_);
        tickets_[1] = ctx_.admission.attribute_connection(key_);
        if (!tickets_[1]) {
          return fail(http::status::too_many_requests, error_code::kTooManyConnections,
                      "Too many connections from this address.", false);
        }
      }
    }
    route();
  }

  void route() {
    auto path = path_of(std::string_view(request_.target().data(), request_.target().size()));
    if (beast::websocket::is_upgrade(request_)) {
      if (path == kDesktopPath) {
        tickets_[2] = ctx_.admission.open_desktop();
        if (!tickets_[2]) {
          return fail(http::status::service_unavailable, error_code::kCapacity,
                      "The relay has no room for another desktop right now; try again later.", false);
        }
        stream_.expires_never();
        return serve_desktop(ctx_, std::move(stream_), std::move(request_), std::move(tickets_), key_);
      }
      return fail(http::status::not_found, error_code::kNotFound, "No WebSocket endpoint at this path.");
    }
    if (path == kDesktopPath) {
      return fail(http::status::upgrade_required, error_code::kUpgradeRequired, "This endpoint speaks WebSocket only.");
    }
    if (is_remote_path(path)) return remote(path);
    struct Route {
      std::string_view path;
      http::verb verb;
      void (HttpConnection::*handler)();
    };
    static constexpr Route kRoutes[] = {
        {kHealthPath, http::verb::get, &HttpConnection::health},
        {kPairPath, http::verb::post, &HttpConnection::pair},
        {kCommandPath, http::verb::post, &HttpConnection::command},
        {kLeavePath, http::verb::post, &HttpConnection::leave},
    };
    for (const auto& r : kRoutes) {
      if (r.path != path) continue;
      if (request_.method() != r.verb) {
        allow_ = r.verb == http::verb::get ? "GET" : "POST";
        return fail(http::status::method_not_allowed, error_code::kMethodNotAllowed,
                    std::string("Use ") + allow_ + " for this endpoint.");
      }
      return (this->*r.handler)();
    }
    fail(http::status::not_found, error_code::kNotFound, "No endpoint at this path.");
  }

  std::optional<nlohmann::json> json_body() {
    auto body = nlohmann::json::parse(request_.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      fail(http::status::bad_request, error_code::kInvalidJson, "The request body must be a JSON object.");
      return std::nullopt;
    }
    return body;
  }

  void health() { reply(http::status::ok, ojson{{"status", "ok"}}); }

  void pair() {
    auto body = json_body();
    if (!body) return;
    auto code = parse_pairing_code(*body);
    if (!code) return fail(http::status::bad_request, error_code::kInvalidRequest, code.error().text());
    // The budgets are checked and a wrong code counted in the same step as the claim.
    ctx_.store.claim_code(*code, address_key(client_), ctx_.limiter, [self = shared_from_this()](Claim c) {
      net::post(self->stream_.get_executor(), [self, c = std::move(c)] { contain(*self, [&] { self->claimed(c); }); });
    });
    stream_.expires_never();
  }

  void claimed(const Claim& c) {
    using K = Claim::Kind;
    switch (c.kind) {
      case K::too_many_attempts: {
        auto seconds = (c.retry_after.count() + 999) / 1000;
        retry_after_ = seconds;
        ojson j{{"error", error_code::kTooManyAttempts},
                {"message", "Too many wrong pairing codes. Try again later."},
                {"retryAfterSeconds", seconds}};
        return reply(http::status::too_many_requests, j);
      }
      case K::wrong_code:
        return invalid_code();
      case K::unavailable:
        return unavailable();
      case K::unknown:
        return outcome_unknown();
      case K::claimed:
        break;
    }
    auto session = c.session;
    std::string secret = random_token(32);
    std::string token = session->id() + "." + secret;
    session->pair_watch(secret, [self = shared_from_this(), session, token](CommandOutcome o) {
      net::post(self->stream_.get_executor(),
                [self, session, token, o = std::move(o)] { contain(*self, [&] { self->paired(session, token, o); }); });
    });
  }

  void paired(const std::shared_ptr<SessionHandle>& session, const std::string& token, const CommandOutcome& o) {
    using Kind = CommandOutcome::Kind;
    // The code is used up either way: the watch needs a new one, which 504 tells it.
    if (o.kind == Kind::unavailable || o.kind == Kind::timeout) return outcome_unknown();
    if (o.kind != Kind::acknowledged) return invalid_code();
    watched(session, o.kind);
    ojson j{{"watchToken", token}, {"sessionId", session->id()}, {"expiresAt", o.expires_at}};
    reply(http::status::ok, j);
  }

  std::shared_ptr<SessionHandle> authorised_session(std::string& secret) {
    auto token = bearer_token(request_);
    std::shared_ptr<SessionHandle> session = token ? ctx_.store.find(token->first) : nullptr;
    if (!session) {
      fail(http::status::unauthorized, error_code::kInvalidToken,
           "The watch token is not valid or its session has ended.");
      return nullptr;
    }
    secret = std::move(token->second);
    return session;
  }

  void command() {
    std::string secret;
    auto session = authorised_session(secret);
    if (!session) return;
    auto body = json_body();
    if (!body) return;
    auto command = parse_watch_command(*body);
    if (!command) return fail(http::status::bad_request, error_code::kInvalidRequest, command.error().text());
    int version = command->protocol_version;
    std::weak_ptr<SessionHandle> weak = session;
    session->submit(std::move(secret), std::move(*command),
                    [self = shared_from_this(), version, weak](CommandOutcome o) {
                      net::post(self->stream_.get_executor(), [self, version, weak, o = std::move(o)] {
                        contain(*self, [&] {
                          self->watched(weak.lock(), o.kind);
                          self->answer(version, o);
                        });
                      });
                    });
    // The session's command timeout bounds this wait.
    stream_.expires_never();
  }

  // A request carrying a valid watch token makes this connection the one its watch keeps alive.
  void watched(const std::shared_ptr<SessionHandle>& session, CommandOutcome::Kind outcome) {
    using Kind = CommandOutcome::Kind;
    bool valid = outcome == Kind::acknowledged || outcome == Kind::timeout || outcome == Kind::duplicate ||
                 outcome == Kind::too_many_pending;
    seat_ = valid && session ? session->watch_seat() : nullptr;
    if (seat_) seat_->take(id_);
  }

  void answer(int version, const CommandOutcome& o) {
    using Kind = CommandOutcome::Kind;
    switch (o.kind) {
      case Kind::acknowledged: {
        ojson j = ack_to_json(o.ack);
        j["result"] = ack_result_code(version, o.ack);
        return reply(http::status::ok, j);
      }
      case Kind::timeout:
        return outcome_unknown();
      case Kind::session_ended:
        return fail(http::status::gone, error_code::kSessionEnded, "The session ended before the desktop answered.");
      case Kind::duplicate:
        return fail(http::status::conflict, error_code::kDuplicateCommand,
                    "A command with this commandId is already waiting for its answer.");
      case Kind::too_many_pending:
        return fail(http::status::too_many_requests, error_code::kTooManyPendingCommands,
                    "Too many commands are waiting for the desktop.");
      case Kind::unavailable:
        return unavailable();
      case Kind::invalid_token:
        break;
    }
    fail(http::status::unauthorized, error_code::kInvalidToken,
         "The watch token is not valid or its session has ended.");
  }

  void leave() {
    std::string secret;
    auto session = authorised_session(secret);
    if (!session) return;
    session->leave(std::move(secret), [self = shared_from_this()](CommandOutcome o) {
      net::post(self->stream_.get_executor(), [self, o] { contain(*self, [&] { self->left(o); }); });
    });
    stream_.expires_never();
  }

  void left(const CommandOutcome& o) {
    if (o.kind == CommandOutcome::Kind::unavailable) return unavailable();
    // It may have reached the desktop: the token may be gone, but the watch cannot tell.
    if (o.kind == CommandOutcome::Kind::timeout) return outcome_unknown();
    if (o.kind != CommandOutcome::Kind::acknowledged) {
      return fail(http::status::unauthorized, error_code::kInvalidToken,
                  "The watch token is not valid or its session has ended.");
    }
    reply(http::status::ok, ojson{{"left", true}});
  }

  // The phone remote's page and files.
  void remote(std::string_view path) {
    if (request_.method() != http::verb::get) {
      allow_ = "GET";
      return fail(http::status::method_not_allowed, error_code::kMethodNotAllowed, "Use GET for this endpoint.");
    }
    auto res = remote_response(path, request_);
    if (!res) return fail(http::status::not_found, error_code::kNotFound, "No endpoint at this path.");
    send(std::make_shared<Response>(std::move(*res)));
  }

  void invalid_code() {
    fail(http::status::forbidden, error_code::kInvalidPairingCode,
         "The pairing code is wrong, expired or already used.");
  }

  // Nothing happened: the same request may be sent again shortly.
  void unavailable() {
    retry_after_ = 1;
    fail(http::status::service_unavailable, error_code::kRelayUnavailable,
         "The relay cannot reach its session store right now. Try again shortly.");
  }

  // It was handed on and no answer came in time: it may or may not have happened.
  void outcome_unknown() {
    fail(http::status::gateway_timeout, error_code::kDesktopTimeout, "The desktop did not answer in time.");
  }

  void fail(http::status status, std::string_view code, const std::string& message, bool keep_alive = true) {
    ojson j{{"error", code}, {"message", message}};
    if (!keep_alive) request_.keep_alive(false);
    reply(status, j, keep_alive);
  }

  void reply(http::status status, const ojson& body, bool keep_alive = true) {
    auto res = std::make_shared<Response>(status, 11);
    res->set(http::field::server, "cuevane-relay");
    res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-store");
    if (status == http::status::unauthorized) res->set(http::field::www_authenticate, "Bearer");
    if (!allow_.empty()) res->set(http::field::allow, allow_);
    if (retry_after_ > 0) res->set(http::field::retry_after, std::to_string(retry_after_));
    res->keep_alive(keep_alive && request_.keep_alive());
    res->body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    res->prepare_payload();
    send(std::move(res));
  }

  void send(std::shared_ptr<Response> res) {
    allow_.clear();
    retry_after_ = 0;
    stream_.expires_after(ctx_.config.request_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      contain(*self, [&] {
        if (ec || !res->keep_alive()) return self->close();
        self->read();
      });
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  RelayContext& ctx_;
  beast::tcp_stream stream_;
  // Bounded: besides the request line and headers (whose own limit the parser checks), it holds
  // what the parser must see whole, such as a chunked body's trailer, which the parser never
  // limits itself (a trailer field over 64 KiB would even make it throw).
  beast::flat_buffer buffer_{kHeaderLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  std::string peer_;
  std::string client_;      // the client of the current request: the peer, or whom a trusted proxy named
  DesktopTickets tickets_;  // this connection's slots: relay-wide (with the address when known), its client's
  std::string key_;         // the client's address key; empty until a trusted proxy named it
  const bool forwarded_;    // the peer is a trusted proxy
  Admission::Ticket idle_;  // held while waiting for a request
  const std::uint64_t id_ = next_id++;
  std::shared_ptr<WatchSeat> seat_;  // of the session whose watch's requests came here last
  static inline std::atomic<std::uint64_t> next_id{1};
  std::string allow_;
  std::int64_t retry_after_ = 0;
};

}  // namespace

void serve_http(RelayContext& ctx, net::ip::tcp::socket socket, Admission::Ticket ticket, std::string key) {
  std::make_shared<HttpConnection>(ctx, std::move(socket), std::move(ticket), std::move(key))->run();
}

}  // namespace cuevane::relay
