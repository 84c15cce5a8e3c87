// Timers and clocks of the hub's single-threaded event loop, behind an interface so the logic
// can run against a manual clock in tests and against GLib in the shipped binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace cuevane::hub {

class EventLoop {
 public:
  using TimerId = std::uint64_t;
  virtual ~EventLoop() = default;
  // Runs `action` once on the loop thread after `delay`. Ids are never 0 and never reused.
  virtual TimerId after(std::chrono::milliseconds delay, std::function<void()> action) = 0;
  // Cancelling a timer that already fired or was cancelled does nothing.
  virtual void cancel(TimerId id) = 0;
  // Wall clock, milliseconds since the Unix epoch (for timestamps the page shows).
  virtual std::int64_t unix_ms() = 0;
  // Monotonic milliseconds (for durations).
  virtual std::int64_t monotonic_ms() = 0;
};

}  // namespace cuevane::hub
