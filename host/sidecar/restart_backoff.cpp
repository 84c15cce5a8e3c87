#include "host/sidecar/restart_backoff.h"

#include <algorithm>

namespace cuevane::host {

std::chrono::milliseconds RestartBackoff::take() {
  const auto delay = next_;
  next_ = std::min(next_ * 2, policy_.max_delay);
  return delay;
}

std::chrono::milliseconds RestartBackoff::after_run(std::chrono::steady_clock::duration ran_for) {
  if (ran_for >= policy_.steady_after) next_ = policy_.first_delay;
  return take();
}

std::chrono::milliseconds RestartBackoff::after_failed_start() { return take(); }

}  // namespace cuevane::host
