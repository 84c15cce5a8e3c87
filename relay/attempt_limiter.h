// Limits failed pairing attempts so the six-digit code space cannot be walked: a budget per
// client address and one for the whole relay (which bounds distributed guessing across all live
// codes). Both are sliding windows, so no stretch of `window` ever holds more failures than its
// budget, wherever the windows fall. When the relay-wide budget is spent, addresses that have not
// failed within the window still get a second budget of the same size, so an attacker who wants
// to lock everyone out must spend one fresh address per failure; after both, pairing waits.
// Successes never refill a budget, so pairing one's own session cannot reset it.
// Thread-safe; called from any connection's strand. This one keeps its counts in memory; the
// shared store keeps them in Redis for all nodes (the same rules and numbers, checked and counted
// in the same Redis step as the claim).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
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
  // One attempt as one step: when `address` may try, runs `try_code` and counts a failure when it
  // returns false, all under the lock, so attempts racing on several threads cannot each pass the
  // check before any of them is counted. Returns the wait, zero when the attempt was made.
  std::chrono::milliseconds attempt(const std::string& address, Clock::time_point now,
                                    const std::function<bool()>& try_code);

  unsigned per_address() const { return per_address_; }
  unsigned global() const { return global_; }
  std::chrono::milliseconds window() const { return window_; }

 private:
  using Log = std::deque<Clock::time_point>;  // failure times, oldest first
  std::chrono::milliseconds blocked_locked(const std::string& address, Clock::time_point now);
  void record_locked(const std::string& address, Clock::time_point now);
  void drop_old(Log& log, Clock::time_point now) const;
  void prune(Clock::time_point now);

  const unsigned per_address_;
  const unsigned global_;
  const std::chrono::milliseconds window_;
  std::mutex mutex_;
  Log global_log_;
  std::unordered_map<std::string, Log> by_address_;
  std::size_t inserts_since_prune_ = 0;
};

}  // namespace cuevane::relay
