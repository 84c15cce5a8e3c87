// Limits failed pairing attempts so the six-digit code space cannot be walked: a budget per
// client address and one for the whole relay (which bounds distributed guessing across all live
// codes). Successes never refill a budget, so pairing one's own session cannot reset it.
// Thread-safe; called from any connection's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cuevane::relay {

class AttemptLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  AttemptLimiter(unsigned per_address, unsigned global, std::chrono::milliseconds window);

  // Zero when `address` may try a code now; otherwise how long it must wait.
  std::chrono::milliseconds blocked_for(const std::string& address, Clock::time_point now);
  void record_failure(const std::string& address, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    unsigned failures = 0;
  };
  std::chrono::milliseconds remaining(const Window& w, Clock::time_point now) const;
  void roll(Window& w, Clock::time_point now) const;
  void prune(Clock::time_point now);

  const unsigned per_address_;
  const unsigned global_;
  const std::chrono::milliseconds window_;
  std::mutex mutex_;
  Window global_window_;
  std::unordered_map<std::string, Window> by_address_;
  std::size_t inserts_since_prune_ = 0;
};

}  // namespace cuevane::relay
