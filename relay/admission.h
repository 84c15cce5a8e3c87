// Who may open connections and sessions, per client address, so that one client cannot fill
// the relay: open connections, live sessions and session creations per sliding window are
// counted per address (IPv4 address, IPv6 /64), and open connections relay-wide. Desktops'
// WebSockets (with or without a session) take at most a share of the connections, so watches
// always find room. When the relay is full, a newcomer takes the place of what serves no one
// yet, oldest first, and never that of a session a watch paired with. A granted slot is a
// Ticket; dropping the last copy gives the slot back. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cuevane::relay {

struct AdmissionLimits {
  std::size_t connections = 0;              // open connections relay-wide
  std::size_t connections_per_address = 0;  // open connections per address
  std::size_t sessions_per_address = 0;     // live sessions per address
  std::size_t creations_per_address = 0;    // session creations per address per window
  std::chrono::milliseconds creation_window{60'000};
  std::size_t desktops = 0;  // desktops' WebSockets relay-wide; 0: half of `connections`
  // A desktop asks for its session right after the handshake: until it is this old, a new
  // desktop makes room only when nothing else can (so a flood of new desktops cannot close a
  // newcomer before it asked for its session).
  std::chrono::milliseconds new_desktop_grace{2'000};
};

// The address limits count: an IPv4 address as is, an IPv6 address as its /64 (one subscriber
// usually holds a whole /64), an IPv4-mapped IPv6 address as its IPv4 form. Text that is not an
// address is returned unchanged (forwarded addresses are checked before they get here).
std::string address_key(std::string_view address);

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::shared_ptr<void>;

  enum class Refusal { none, relay_full, address_connections, address_sessions, address_creations };

  // What may be closed to make room for a newcomer, in this order: the longest waiting of the
  // first three kinds (a new desktop only once past its grace), then the oldest of the fourth,
  // then a new desktop still in its grace.
  enum class Evictable {
    waiting_request,   // an HTTP connection between requests (not a paired watch's, see below)
    sessionless,       // a desktop's WebSocket whose session ended or moved away
    new_desktop,       // a desktop's WebSocket that has not held a session yet
    unpaired_session,  // a desktop whose session no watch paired with: closing it ends the session
  };

  explicit Admission(AdmissionLimits limits);

  // A connection slot for `key` (empty key: counted relay-wide only, for a proxy's connection
  // whose client is not known yet). Null and `why` set when refused. When the relay-wide count is
  // reached, something evictable is closed to make room, so a newcomer is not kept out by
  // connections that serve no one; only when nothing is, the newcomer is refused.
  Ticket open_connection(const std::string& key, Refusal* why = nullptr);
  // A desktop's slot, for a connection becoming a desktop's WebSocket. When the desktops' share
  // is taken, a session-less desktop, or else the oldest unpaired session's, is closed to make room.
  Ticket open_desktop(Refusal* why = nullptr);
  // Registers a connection that may be closed by `close` to make room; dropping the ticket
  // withdraws it. A connection not registered (a request under way, a paired session's desktop,
  // its watch's kept-alive connection) is never closed for a newcomer. `close` runs under the
  // admission's lock, so it must only post the closing to the connection's own executor.
  Ticket evictable(Evictable kind, std::function<void()> close);
  // Counts a connection already holding a relay-wide slot against `key` as well, once a
  // trusted proxy named its client.
  Ticket attribute_connection(const std::string& key, Refusal* why = nullptr);
  // A live session slot for `key`, which also spends one creation of its window.
  Ticket start_session(const std::string& key, Clock::time_point now, Refusal* why = nullptr);

  std::size_t open_connections();
  std::size_t open_desktops();
  std::size_t live_sessions(const std::string& key);
  std::size_t tracked_addresses();

 private:
  // Shared with the tickets, which may outlive the Admission (handlers destroyed with the
  // io_context after main's objects).
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cuevane::relay
