// One WebSocket to the relay, behind an interface so the relay transport runs against a
// scripted link in tests and against libsoup on the GLib loop in the shipped binary.
#pragma once

#include <string>
#include <string_view>

namespace cuevane::hub {

// Called on the loop thread, never from inside a RelayLink call.
class RelayLinkEvents {
 public:
  virtual ~RelayLinkEvents() = default;
  virtual void link_opened() = 0;
  virtual void link_message(std::string_view text) = 0;
  // The link failed to open or went down; `reason` is a short sentence for people.
  virtual void link_closed(const std::string& reason) = 0;
};

class RelayLink {
 public:
  virtual ~RelayLink() = default;
  // Starts connecting to `url`; exactly one of link_opened or link_closed follows.
  virtual void open(const std::string& url, RelayLinkEvents& events) = 0;
  // One text message; only while open.
  virtual void send(const std::string& text) = 0;
  // Orderly close after what was sent; link_closed follows.
  virtual void close() = 0;
  // Drops the link at once; no event follows.
  virtual void abort() = 0;
};

}  // namespace cuevane::hub
