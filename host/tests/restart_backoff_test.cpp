#include "host/sidecar/restart_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace cuevane::host {
namespace {

using namespace std::chrono_literals;

// Each step: how long the service ran before it ended, and the pause expected before the next start.
TEST(RestartBackoff, DoublesWhileTheServiceKeepsEndingAndStartsOverAfterAGoodMinute) {
  struct Step {
    std::chrono::seconds ran;
    std::chrono::milliseconds delay;
  };
  const std::vector<Step> steps = {
      {0s, 1000ms},  {2s, 2000ms},  {5s, 4000ms},   {1s, 8000ms},  {1s, 16000ms},
      {1s, 30000ms}, {1s, 30000ms}, {59s, 30000ms}, {60s, 1000ms}, {3s, 2000ms},
  };
  RestartBackoff backoff;
  for (const auto& step : steps) {
    EXPECT_EQ(backoff.after_run(step.ran), step.delay) << "after a run of " << step.ran.count() << " s";
  }
  EXPECT_EQ(backoff.after_failed_start(), 4000ms);  // a start that fails counts as a quick end
}

}  // namespace
}  // namespace cuevane::host
