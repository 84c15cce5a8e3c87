// The desktop's side of the relay: one WebSocket per desktop, JSON text messages both ways.
#include "relay/desktop_connection.h"

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "relay/faults.h"
#include "relay/secure_random.h"
#include "relay/session.h"
#include "relay/session_store.h"

namespace cuevane::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using ojson = nlohmann::ordered_json;

// A desktop that stops reading would otherwise make us buffer without bound.
constexpr std::size_t kMaxQueuedMessages = 1024;

// What follows a message: read the next one now, or wait for an asynchronous step (the store's
// answer, an old session's end), which reads on when it is done.
enum class Next { read, wait };

class DesktopConnection final : public DesktopLink, public std::enable_shared_from_this<DesktopConnection> {
 public:
  DesktopConnection(RelayContext& ctx, beast::tcp_stream stream, DesktopTickets tickets, std::string key)
      : ctx_(ctx), ws_(std::move(stream)), tickets_(std::move(tickets)), key_(std::move(key)) {}

  void accept(http::request<http::string_body> upgrade) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = ctx_.config.request_timeout;
    t.idle_timeout = ctx_.config.idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(ctx_.config.max_message);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "cuevane-relay");
      if (res.result() == http::status::switching_protocols) return;
      // A refused handshake answers like every other error: a JSON object.
      ojson j{{"error", error_code::kInvalidHandshake},
              {"message", "The WebSocket handshake is not valid: " + res.body() + "."}};
      res.body() = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      res.set(http::field::content_type, "application/json");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(false);
      res.prepare_payload();
    }));
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      contain(*self, [&] {
        self->hold(nullptr);
        self->read();
      });
    });
  }

  void send(std::string text) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      contain(*self, [&] { self->enqueue(std::move(text)); });
    });
  }

  void release(const Session* session, std::string final_text) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), session, text = std::move(final_text)]() mutable {
      contain(*self, [&] {
        self->enqueue(std::move(text));
        if (self->session_.get() == session) self->hold(nullptr);
      });
    });
  }

  void watch_paired(const Session* session) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), session] {
      if (self->session_.get() == session) self->unpaired_.reset();
    });
  }

  // Closes the connection (after a fault in one of its handlers, or to make room); the read
  // fails next and a session still here waits for a resume.
  void abort() {
    beast::error_code ignored;
    ws_.next_layer().socket().close(ignored);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      contain(*self, [&] { self->on_read(ec); });
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) return gone();
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!ws_.got_text()) {
      error(error_code::kInvalidMessage, "Messages must be JSON text frames.");
      return read();
    }
    if (handle(text) == Next::read) read();
  }

  // The socket closed, timed out or failed: the session waits for a resume.
  void gone() {
    closed_ = true;  // a write still in flight owns queue_.front(); it finishes on its own
    idle_.reset();
    unpaired_.reset();
    if (session_) {
      session_->detach(this);
      session_.reset();
    }
  }

  // Takes `session` (none: the connection holds no session now). A connection holding no
  // session, or a session no watch paired with, is one the relay may close to make room for a
  // newcomer (one that has not held a session yet after a grace, in which it asks for one); the
  // session says when a watch pairs (watch_paired), and from then on it never is.
  void hold(std::shared_ptr<Session> session) {
    session_ = std::move(session);
    idle_.reset();
    unpaired_.reset();
    if (closed_ || making_room_) return;  // closing anyway: not to be chosen twice
    using Kind = Admission::Evictable;
    auto kind = session_ ? Kind::unpaired_session : held_one_ ? Kind::sessionless : Kind::new_desktop;
    held_one_ = held_one_ || session_ != nullptr;
    auto ticket = ctx_.admission.evictable(kind, [weak = weak_from_this(), ex = ws_.get_executor()] {
      net::post(ex, [weak] {
        if (auto self = weak.lock()) contain(*self, [&] { self->make_room(); });
      });
    });
    (session_ ? unpaired_ : idle_) = std::move(ticket);
  }

  // Chosen to make room: a connection without a session just closes; an unpaired session ends
  // (the desktop hears session_ended relay_full) and then its connection closes.
  void make_room() {
    if (!session_) return abort();
    making_room_ = true;
    session_->evict([self = shared_from_this()](bool ended) {
      net::post(self->ws_.get_executor(), [self, ended] {
        contain(*self, [&] {
          self->making_room_ = false;
          if (ended) return self->close_when_sent();
          // A watch paired meanwhile: the session stays. Or it ended otherwise meanwhile.
          if (!self->session_) self->hold(nullptr);
        });
      });
    });
  }

  // Closes once the messages already queued (the session's end) are written.
  void close_when_sent() {
    closing_ = true;
    if (queue_.empty()) abort();
  }

  Next handle(const std::string& text) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
      error(error_code::kInvalidJson, "Each message must be a JSON object.");
      return Next::read;
    }
    auto type_it = msg.find("type");
    std::string type = (type_it != msg.end() && type_it->is_string()) ? type_it->get<std::string>() : "";
    if (type == desktop_msg::kCreateSession) return create_session();
    if (type == desktop_msg::kResumeSession) return resume_session(msg);
    if (type == desktop_msg::kAck) {
      if (!session_) return error(error_code::kNoSession, "There is no session on this connection.", type);
      auto ack = parse_acknowledgement(msg);
      if (!ack) return error(error_code::kInvalidMessage, ack.error().text(), type);
      session_->acknowledge(this, std::move(*ack));
      return Next::read;
    }
    if (type == desktop_msg::kEndSession) {
      if (!session_) return error(error_code::kNoSession, "There is no session on this connection.", type);
      session_->end(std::string(end_reason::kEndedByDesktop));
      return Next::read;
    }
    if (type == desktop_msg::kPing) {
      enqueue(make_pong());
      return Next::read;
    }
    return error(error_code::kUnknownType, "Unknown message type.", type);
  }

  Next create_session() {
    if (!session_) return make_session();
    // One session per connection: a new one replaces the old, which ends first so the desktop
    // sees session_ended for the old id before session_created for the new one.
    auto old = session_;
    hold(nullptr);
    old->end(std::string(end_reason::kReplaced), [self = shared_from_this()] {
      net::post(self->ws_.get_executor(), [self] {
        contain(*self, [&] {
          if (self->closed_) return;
          if (self->make_session() == Next::read) self->read();
        });
      });
    });
    return Next::wait;
  }

  Next make_session() {
    const std::string type(desktop_msg::kCreateSession);
    Admission::Refusal why{};
    auto ticket = ctx_.admission.start_session(key_, Admission::Clock::now(), &why);
    if (!ticket) {
      return error(error_code::kCapacity,
                   why == Admission::Refusal::address_sessions
                       ? "Too many live sessions from this address; end one or try again later."
                       : "Too many new sessions from this address; try again in a minute.",
                   type);
    }
    // The session's slot is given back when the session itself is gone, however it ended (a
    // session made for a code that clashed goes at once, the slot staying with the one kept).
    auto slot = std::make_shared<Admission::Ticket>(std::move(ticket));
    RelayContext* ctx = &ctx_;
    ctx_.store.create(
        [ctx, slot](const std::string& id, const std::string& code) {
          return std::shared_ptr<Session>(new Session(ctx->io, ctx->config, ctx->store, id, code, random_token(32)),
                                          [slot](Session* s) mutable {
                                            delete s;
                                            slot.reset();
                                          });
        },
        SessionStore::Clock::now() + ctx_.config.pairing_code_ttl,
        [self = shared_from_this()](StoreStatus status, std::shared_ptr<Session> session) {
          net::post(self->ws_.get_executor(), [self, status, session = std::move(session)] {
            contain(*self, [&] {
              self->created(status, session);
              if (!self->closed_) self->read();
            });
          });
        });
    return Next::wait;
  }

  void created(StoreStatus status, const std::shared_ptr<Session>& session) {
    if (closed_) {
      // The desktop left while its session was being made: nobody will ever use it.
      if (session) session->end(std::string(end_reason::kDesktopGone));
      return;
    }
    if (status == StoreStatus::full) {
      error(error_code::kCapacity, "The relay has no room for another session; try again later.",
            std::string(desktop_msg::kCreateSession));
      return;
    }
    if (status != StoreStatus::done) return (void)unavailable(desktop_msg::kCreateSession);
    hold(session);
    session->start(shared_from_this());
  }

  Next resume_session(const nlohmann::json& msg) {
    const std::string type(desktop_msg::kResumeSession);
    if (session_)
      return error(error_code::kSessionActive, "End the session on this connection before resuming another.", type);
    auto id = msg.find("sessionId");
    auto token = msg.find("resumeToken");
    if (id == msg.end() || !id->is_string() || token == msg.end() || !token->is_string()) {
      return error(error_code::kInvalidMessage, "resume_session needs sessionId and resumeToken strings.", type);
    }
    ctx_.store.find_for_resume(
        id->get<std::string>(), token->get<std::string>(),
        [self = shared_from_this(), token = token->get<std::string>()](StoreStatus status,
                                                                       std::shared_ptr<Session> session) {
          net::post(self->ws_.get_executor(), [self, status, session = std::move(session), token] {
            contain(*self, [&] {
              if (self->closed_) return;
              if (status != StoreStatus::done) {
                self->unavailable(desktop_msg::kResumeSession);
                return self->read();
              }
              if (!session) {
                self->error(error_code::kSessionNotFound, "The session ended or the relay restarted.",
                            std::string(desktop_msg::kResumeSession));
                return self->read();
              }
              session->resume(self, token, [self, session](bool ok) {
                net::post(self->ws_.get_executor(),
                          [self, session, ok] { contain(*self, [&] { self->resumed(session, ok); }); });
              });
            });
          });
        });
    return Next::wait;
  }

  void resumed(const std::shared_ptr<Session>& session, bool ok) {
    if (closed_) {
      if (ok) session->detach(this);
      return;
    }
    if (ok) {
      hold(session);  // a paired one hears watch_paired next
    } else {
      // A wrong token gets the same answer as an unknown session: nothing to learn from it.
      error(error_code::kSessionNotFound, "The session ended or the relay restarted.",
            std::string(desktop_msg::kResumeSession));
    }
    read();
  }

  // The shared store is down; the connection stays, the desktop may ask again.
  Next unavailable(std::string_view request_type) {
    return error(error_code::kRelayUnavailable,
                 "The relay cannot reach its session store right now; try again shortly.", std::string(request_type));
  }

  Next error(std::string_view code, const std::string& message, const std::string& request_type = "") {
    enqueue(make_error(code, message, request_type));
    return Next::read;
  }

  void enqueue(std::string text) {
    if (closed_ || closing_) return;
    if (queue_.size() >= kMaxQueuedMessages) {
      ws_.next_layer().close();  // the read fails next and detaches the session
      return;
    }
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write();
  }

  void write() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      contain(*self, [&] {
        if (ec || self->closed_) {
          self->queue_.clear();
          return;
        }
        self->queue_.pop_front();
        if (!self->queue_.empty()) return self->write();
        if (self->closing_) self->abort();
      });
    });
  }

  RelayContext& ctx_;
  websocket::stream<beast::tcp_stream> ws_;
  DesktopTickets tickets_;
  std::string key_;
  Admission::Ticket idle_;      // held while the connection has no session
  Admission::Ticket unpaired_;  // held while its session has no paired watch
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::shared_ptr<Session> session_;
  bool closed_ = false;
  bool held_one_ = false;     // it has held a session
  bool making_room_ = false;  // its session is ending to make room
  bool closing_ = false;      // closing once the queue is written
};

}  // namespace

void serve_desktop(RelayContext& ctx, beast::tcp_stream stream, http::request<http::string_body> upgrade,
                   DesktopTickets tickets, std::string key) {
  std::make_shared<DesktopConnection>(ctx, std::move(stream), std::move(tickets), std::move(key))
      ->accept(std::move(upgrade));
}

}  // namespace cuevane::relay
