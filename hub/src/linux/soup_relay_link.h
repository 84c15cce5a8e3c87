// The relay WebSocket over libsoup, on the default GLib main context.
#pragma once

#include <string>

#include "hub/src/relay_link.h"

typedef struct _GCancellable GCancellable;
typedef struct _SoupSession SoupSession;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace cuevane::hub {

class SoupRelayLink final : public RelayLink {
 public:
  SoupRelayLink();
  ~SoupRelayLink() override;
  SoupRelayLink(const SoupRelayLink&) = delete;
  SoupRelayLink& operator=(const SoupRelayLink&) = delete;

  void open(const std::string& url, RelayLinkEvents& events) override;
  void send(const std::string& text) override;
  void close() override;
  void abort() override;

 private:
  struct Callbacks;
  void drop();

  SoupSession* session_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  SoupWebsocketConnection* connection_ = nullptr;
  RelayLinkEvents* events_ = nullptr;
  unsigned idle_ = 0;           // reports a bad address from the loop
  unsigned connect_timer_ = 0;  // bounds the opening handshake
  std::string error_;           // the last transport error, for the closing reason
};

}  // namespace cuevane::hub
