// The pairing limits of AttemptLimiter kept in Redis, so every node spends the same budgets: a
// brute force spread over nodes gets no more guesses than one aimed at a single node.
#pragma once

#include "relay/attempt_limiter.h"
#include "relay/redis_client.h"

namespace cuevane::relay {

class RedisAttemptLimiter final : public AttemptLimiter {
 public:
  RedisAttemptLimiter(RedisClient& redis, unsigned per_address, unsigned global, std::chrono::milliseconds window);

  // Both throw StoreUnavailable when Redis cannot be reached (the watch gets 503).
  std::chrono::milliseconds blocked_for(const std::string& address, Clock::time_point now) override;
  void record_failure(const std::string& address, Clock::time_point now) override;

 private:
  RedisClient& redis_;
};

}  // namespace cuevane::relay
