// Who may open connections and sessions, per client address, so that one client cannot fill
// the relay: open connections, live sessions and session creations per sliding window are
// counted per address (IPv4 address, IPv6 /64), and open connections relay-wide. A granted
// slot is a Ticket; dropping the last copy gives the slot back. Thread-safe.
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

  explicit Admission(AdmissionLimits limits);

  // A connection slot for `key` (empty key: counted relay-wide only, for a proxy's connection
  // whose client is not known yet). Null and `why` set when refused. When the relay-wide count is
  // reached, the connection that has been idle longest is closed to make room (see idle()), so a
  // newcomer is not kept out by connections that do nothing.
  Ticket open_connection(const std::string& key, Refusal* why = nullptr);
  // Registers a connection that is idle (no request under way, no session) and may be closed by
  // `close` to make room; dropping the ticket withdraws it. `close` runs under the admission's
  // lock, so it must only post the closing to the connection's own executor.
  Ticket idle(std::function<void()> close);
  // Counts a connection already holding a relay-wide slot against `key` as well, once a
  // trusted proxy named its client.
  Ticket attribute_connection(const std::string& key, Refusal* why = nullptr);
  // A live session slot for `key`, which also spends one creation of its window.
  Ticket start_session(const std::string& key, Clock::time_point now, Refusal* why = nullptr);

  std::size_t open_connections();
  std::size_t live_sessions(const std::string& key);
  std::size_t tracked_addresses();

 private:
  // Shared with the tickets, which may outlive the Admission (handlers destroyed with the
  // io_context after main's objects).
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cuevane::relay
