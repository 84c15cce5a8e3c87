#include "hub/src/linux/soup_relay_link.h"

#include <libsoup/soup.h>

#include <string>
#include <utility>

namespace cuevane::hub {
namespace {

constexpr guint kConnectSeconds = 10;
constexpr guint64 kMaxIncomingBytes = 64 * 1024;  // the relay's messages are far smaller
constexpr guint kKeepaliveSeconds = 20;

void clear_source(unsigned& id) {
  if (id != 0) g_source_remove(std::exchange(id, 0));
}

}  // namespace

struct SoupRelayLink::Callbacks {
  static void connected(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    SoupWebsocketConnection* connection = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);  // aborted: the link may be gone, so touch nothing
      return;
    }
    auto* link = static_cast<SoupRelayLink*>(data);
    g_clear_object(&link->cancellable_);
    clear_source(link->connect_timer_);
    if (connection == nullptr) {
      std::string reason = error != nullptr ? error->message : "the connection failed";
      if (error != nullptr) g_error_free(error);
      link->events_->link_closed(reason);
      return;
    }
    link->connection_ = connection;
    soup_websocket_connection_set_max_incoming_payload_size(connection, kMaxIncomingBytes);
    soup_websocket_connection_set_keepalive_interval(connection, kKeepaliveSeconds);
    g_signal_connect(connection, "message", G_CALLBACK(&Callbacks::message), link);
    g_signal_connect(connection, "error", G_CALLBACK(&Callbacks::failed), link);
    g_signal_connect(connection, "closed", G_CALLBACK(&Callbacks::closed), link);
    link->events_->link_opened();
  }

  static void message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    static_cast<SoupRelayLink*>(data)->events_->link_message(std::string_view(text, size));
  }

  static void failed(SoupWebsocketConnection*, GError* error, gpointer data) {
    static_cast<SoupRelayLink*>(data)->error_ = error->message;
  }

  static void closed(SoupWebsocketConnection* connection, gpointer data) {
    auto* link = static_cast<SoupRelayLink*>(data);
    std::string reason = link->error_;
    if (reason.empty()) {
      const char* said = soup_websocket_connection_get_close_data(connection);
      reason = said != nullptr && *said != '\0' ? said : "the relay closed the connection";
    }
    link->drop();
    link->events_->link_closed(reason);
  }
};

SoupRelayLink::SoupRelayLink() : session_(soup_session_new()) {}

SoupRelayLink::~SoupRelayLink() {
  abort();
  g_clear_object(&session_);
}

void SoupRelayLink::open(const std::string& url, RelayLinkEvents& events) {
  abort();
  events_ = &events;
  error_.clear();
  SoupMessage* request = soup_message_new("GET", url.c_str());
  if (request == nullptr) {
    // Reported from the loop, as every other outcome of open().
    idle_ = g_idle_add_once(
        [](gpointer data) {
          auto* link = static_cast<SoupRelayLink*>(data);
          link->idle_ = 0;
          link->events_->link_closed("the relay address is not a valid URL");
        },
        this);
    return;
  }
  cancellable_ = g_cancellable_new();
  connect_timer_ = g_timeout_add_seconds(
      kConnectSeconds,
      [](gpointer data) -> gboolean {
        auto* link = static_cast<SoupRelayLink*>(data);
        link->connect_timer_ = 0;
        link->abort();
        link->events_->link_closed("the relay did not answer within " + std::to_string(kConnectSeconds) + " s");
        return G_SOURCE_REMOVE;
      },
      this);
  soup_session_websocket_connect_async(session_, request, nullptr, nullptr, G_PRIORITY_DEFAULT, cancellable_,
                                       &Callbacks::connected, this);
  g_object_unref(request);
}

void SoupRelayLink::send(const std::string& text) {
  if (connection_ == nullptr || soup_websocket_connection_get_state(connection_) != SOUP_WEBSOCKET_STATE_OPEN) {
    return;
  }
  soup_websocket_connection_send_text(connection_, text.c_str());
}

void SoupRelayLink::close() {
  if (connection_ == nullptr) return;
  if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_close(connection_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  }
}

void SoupRelayLink::abort() {
  clear_source(idle_);
  clear_source(connect_timer_);
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_clear_object(&cancellable_);
  }
  drop();
}

void SoupRelayLink::drop() {
  if (connection_ == nullptr) return;
  SoupWebsocketConnection* connection = std::exchange(connection_, nullptr);
  g_signal_handlers_disconnect_by_data(connection, this);
  if (soup_websocket_connection_get_state(connection) != SOUP_WEBSOCKET_STATE_CLOSED) {
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }
  g_object_unref(connection);
}

}  // namespace cuevane::hub
