#include "relay/attempt_limiter.h"

#include <algorithm>

namespace cuevane::relay {

AttemptLimiter::AttemptLimiter(unsigned per_address, unsigned global, std::chrono::milliseconds window)
    : per_address_(per_address), global_(global), window_(window) {}

void AttemptLimiter::roll(Window& w, Clock::time_point now) const {
  if (now - w.start >= window_) {
    w.start = now;
    w.failures = 0;
  }
}

std::chrono::milliseconds AttemptLimiter::remaining(const Window& w, Clock::time_point now) const {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(w.start + window_ - now);
  return std::max(left, std::chrono::milliseconds{1});
}

std::chrono::milliseconds AttemptLimiter::blocked_for(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  roll(global_window_, now);
  std::chrono::milliseconds wait{0};
  if (global_window_.failures >= global_) wait = remaining(global_window_, now);
  if (auto it = by_address_.find(address); it != by_address_.end()) {
    roll(it->second, now);
    if (it->second.failures >= per_address_) wait = std::max(wait, remaining(it->second, now));
  }
  return wait;
}

void AttemptLimiter::record_failure(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  roll(global_window_, now);
  ++global_window_.failures;
  auto [it, inserted] = by_address_.try_emplace(address, Window{now, 0});
  roll(it->second, now);
  ++it->second.failures;
  if (inserted && ++inserts_since_prune_ >= 1024) prune(now);
}

// Forgets addresses whose window has passed, so a scan from many addresses cannot grow the map
// without bound.
void AttemptLimiter::prune(Clock::time_point now) {
  inserts_since_prune_ = 0;
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    if (now - it->second.start >= window_) {
      it = by_address_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace cuevane::relay
