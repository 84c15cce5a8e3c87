// How long to wait before starting the desktop service again after it ended on its own: about a
// second at first, doubling while it keeps ending soon after each start, at most 30 s; a service
// that ran well for a minute starts the count over.
#pragma once

#include <chrono>

namespace cuevane::host {

struct RestartPolicy {
  bool enabled = true;
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};
  std::chrono::milliseconds steady_after{60000};
};

class RestartBackoff {
 public:
  explicit RestartBackoff(const RestartPolicy& policy = {}) : policy_(policy), next_(policy.first_delay) {}

  // The wait before the next start, for a service that ran `ran_for` before it ended.
  std::chrono::milliseconds after_run(std::chrono::steady_clock::duration ran_for);
  // The wait before trying again after a start that failed.
  std::chrono::milliseconds after_failed_start();

 private:
  std::chrono::milliseconds take();

  RestartPolicy policy_;
  std::chrono::milliseconds next_;
};

}  // namespace cuevane::host
