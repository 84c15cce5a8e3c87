#include "relay/redis_attempt_limiter.h"

#include "protocol/relay.h"
#include "relay/secure_random.h"
#include "relay/session_store.h"

namespace cuevane::relay {
namespace {

// Failure logs are sorted sets scored by time; the rules are AttemptLimiter's.
const std::string kCheck = R"(
local now, w = tonumber(ARGV[1]), tonumber(ARGV[2])
local per, global = tonumber(ARGV[3]), tonumber(ARGV[4])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - w)
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now - w)
local mine, all = redis.call('ZCARD', KEYS[1]), redis.call('ZCARD', KEYS[2])
local function until_under(key, count, n)
  local e = redis.call('ZRANGE', key, count - n, count - n, 'WITHSCORES')
  return math.max(1, tonumber(e[2]) + w - now)
end
local wait = 0
if mine >= per then wait = until_under(KEYS[1], mine, per) end
if all >= 2 * global then
  wait = math.max(wait, until_under(KEYS[2], all, 2 * global))
elseif all >= global and mine > 0 then
  wait = math.max(wait, until_under(KEYS[2], all, global))
end
return wait)";

const std::string kRecord = R"(
local now, w = tonumber(ARGV[1]), tonumber(ARGV[2])
for _, key in ipairs(KEYS) do
  redis.call('ZREMRANGEBYSCORE', key, '-inf', now - w)
  redis.call('ZADD', key, now, ARGV[3])
  redis.call('PEXPIRE', key, w)
end
return 0)";

std::int64_t unix_millis(AttemptLimiter::Clock::time_point t) {
  return unix_millis_now() +
         std::chrono::duration_cast<std::chrono::milliseconds>(t - AttemptLimiter::Clock::now()).count();
}

std::string address_key(const std::string& address) { return "cuevane:attempts:" + address; }
const std::string kGlobalKey = "cuevane:attempts";

}  // namespace

RedisAttemptLimiter::RedisAttemptLimiter(RedisClient& redis, unsigned per_address, unsigned global,
                                         std::chrono::milliseconds window)
    : AttemptLimiter(per_address, global, window), redis_(redis) {}

std::chrono::milliseconds RedisAttemptLimiter::blocked_for(const std::string& address, Clock::time_point now) {
  auto r = redis_.eval(kCheck, {address_key(address), kGlobalKey},
                       {std::to_string(unix_millis(now)), std::to_string(window_.count()), std::to_string(per_address_),
                        std::to_string(global_)});
  if (r.is_error()) throw StoreUnavailable(r.str());
  return std::chrono::milliseconds(r.integer());
}

void RedisAttemptLimiter::record_failure(const std::string& address, Clock::time_point now) {
  auto t = std::to_string(unix_millis(now));
  // Each failure is its own member, also when two land in the same millisecond.
  auto r = redis_.eval(kRecord, {address_key(address), kGlobalKey},
                       {t, std::to_string(window_.count()), t + ":" + random_token(6)});
  if (r.is_error()) throw StoreUnavailable(r.str());
}

}  // namespace cuevane::relay
