#include "relay/attempt_limiter.h"

#include <algorithm>

namespace cuevane::relay {

AttemptLimiter::AttemptLimiter(unsigned per_address, unsigned global, std::chrono::milliseconds window)
    : per_address_(per_address), global_(global), window_(window) {}

void AttemptLimiter::drop_old(Log& log, Clock::time_point now) const {
  while (!log.empty() && log.front() + window_ <= now) log.pop_front();
}

std::chrono::milliseconds AttemptLimiter::blocked_for(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return blocked_locked(address, now);
}

void AttemptLimiter::record_failure(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  record_locked(address, now);
}

std::chrono::milliseconds AttemptLimiter::attempt(const std::string& address, Clock::time_point now,
                                                  const std::function<bool()>& try_code) {
  std::lock_guard lock(mutex_);
  if (auto wait = blocked_locked(address, now); wait.count() > 0) return wait;
  if (!try_code()) record_locked(address, now);
  return std::chrono::milliseconds{0};
}

std::chrono::milliseconds AttemptLimiter::blocked_locked(const std::string& address, Clock::time_point now) {
  // Waiting until the failure `n` places before the newest leaves the window brings the count
  // under `n`.
  auto until_under = [&](const Log& log, std::size_t n) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(log[log.size() - n] + window_ - now);
    return std::max(left, std::chrono::milliseconds{1});
  };
  std::chrono::milliseconds wait{0};
  std::size_t mine = 0;
  if (auto it = by_address_.find(address); it != by_address_.end()) {
    drop_old(it->second, now);
    mine = it->second.size();
    if (mine >= per_address_) wait = until_under(it->second, per_address_);
  }
  drop_old(global_log_, now);
  const std::size_t all = global_log_.size();
  if (all >= 2 * std::size_t{global_}) {
    wait = std::max(wait, until_under(global_log_, 2 * std::size_t{global_}));
  } else if (all >= global_ && mine > 0) {
    wait = std::max(wait, until_under(global_log_, global_));
  }
  return wait;
}

void AttemptLimiter::record_locked(const std::string& address, Clock::time_point now) {
  drop_old(global_log_, now);
  global_log_.push_back(now);
  auto [it, inserted] = by_address_.try_emplace(address);
  drop_old(it->second, now);
  it->second.push_back(now);
  if (inserted && ++inserts_since_prune_ >= 1024) prune(now);
}

// Forgets addresses with no failure left in the window, so a scan from many addresses cannot
// grow the map without bound.
void AttemptLimiter::prune(Clock::time_point now) {
  inserts_since_prune_ = 0;
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    drop_old(it->second, now);
    if (it->second.empty()) {
      it = by_address_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace cuevane::relay
