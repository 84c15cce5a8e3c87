/*
 * Builds the key names, flattens the argument structs into string lists, and holds the Lua that
 * runs inside Redis. A caller pairs a script with its struct's argv(); the script reads those
 * strings by position, so a reordered list or a new field must change both sides together. A
 * session's record is a hash whose 'node' field names the holder, and kRemove, kChanged and
 * kWriteBack compare it before writing, so a node that has lost a session cannot overwrite its new
 * holder. Some scripts spell out key prefixes as literals, which must stay equal to the header's
 * constants.
 */
#include "relay/redis_schema.h"

#include <cstdlib>

namespace cuevane::relay::redis_schema {

std::string session_key(std::string_view id) { return std::string(kSessionPrefix) + std::string(id); }
std::string code_key(std::string_view name) { return std::string(kCodePrefix) + std::string(name); }
// The colon keeps a per-address set apart from the global one, even when the address is empty.
std::string attempts_key(std::string_view address) {
  return std::string(kGlobalAttemptsKey) + ":" + std::string(address);
}
std::string node_channel(std::string_view node) { return "cuevane:node:" + std::string(node); }

namespace {
std::string num(std::int64_t v) { return std::to_string(v); }
// An absent lifetime becomes an empty string, which the scripts test for to fall back on the
// absolute expiry.
std::string ttl(const std::optional<std::int64_t>& v) { return v ? num(*v) : std::string(); }
}  // namespace

std::vector<std::string> CreateArgs::argv() const {
  return {id,           node, resume_hash, code_id, sealed_code, legacy_code, num(code_expires_at), num(expires_at),
          num(code_ttl)};
}

std::vector<std::string> ClaimArgs::argv() const {
  return {num(now), num(window), num(per_address), num(global), failure_member};
}

std::vector<std::string> RemoveArgs::argv() const { return {node, id}; }

std::vector<std::string> ChangedArgs::argv() const {
  return {node, watch_hash, code_used ? "1" : "", num(expires_at), ttl(away_ttl)};
}

std::vector<std::string> TakeArgs::argv() const { return {node, resume_hash}; }

std::optional<TakenRecord> TakenRecord::read(const RedisReply& reply) {
  // HMGET in kTake yields eight entries even when some hash fields are missing, while {"lost"} has
  // one. The indexes below follow that HMGET's order, so a field added there changes this count
  // too.
  if (reply.size() != 8) return std::nullopt;
  auto field = [&](std::size_t i) { return reply.at(i).str(); };
  // atoll gives 0 for text that does not start with a number, so a malformed time reads as long
  // past.
  auto time = [&](std::size_t i) { return std::int64_t{std::atoll(reply.at(i).str().c_str())}; };
  return TakenRecord{.node = field(0),
                     .resume_hash = field(1),
                     .watch_hash = field(2),
                     .sealed_code = field(3),
                     .code_expires_at = time(4),
                     .expires_at = time(5),
                     .sealing_node = field(6),
                     .legacy_code = field(7)};
}

std::vector<std::string> WriteBackArgs::argv() const {
  // id, now and the away lifetime come last, as ARGV[9] to ARGV[11].
  return {node, resume_hash, watch_hash,   code_id, sealed_code, legacy_code, num(code_expires_at), num(expires_at),
          id,   num(now),    ttl(away_ttl)};
}

std::vector<std::string> EpochArgs::argv() const { return {num(now), last_seen, num(recovery_window)}; }

// The code names are reserved with NX before the record is written. If the clear name clashes, the
// keyed one is released again, so a failed try leaves nothing behind and try_create can draw
// another code.
const RedisScript kCreate(R"(
if not redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[9]) then return 0 end
if KEYS[3] and not redis.call('SET', KEYS[3], ARGV[1], 'NX', 'PX', ARGV[9]) then
  redis.call('DEL', KEYS[1])
  return 0
end
redis.call('HSET', KEYS[2], 'node', ARGV[2], 'seals', ARGV[2], 'resume', ARGV[3], 'watch', '', 'code_id', ARGV[4],
           'sealed', ARGV[5], 'code', ARGV[6], 'code_exp', ARGV[7], 'exp', ARGV[8])
redis.call('PEXPIREAT', KEYS[2], ARGV[8])
return 1)");

// The budgets are AttemptLimiter's: sorted sets of failure times, sliding windows.
const RedisScript kClaim(R"(
local now, w = tonumber(ARGV[1]), tonumber(ARGV[2])
local per, global = tonumber(ARGV[3]), tonumber(ARGV[4])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now - w)
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now - w)
local mine, all = redis.call('ZCARD', KEYS[2]), redis.call('ZCARD', KEYS[3])
local function until_under(key, count, n)
  local e = redis.call('ZRANGE', key, count - n, count - n, 'WITHSCORES')
  return math.max(1, tonumber(e[2]) + w - now)
end
local wait = 0
if mine >= per then wait = until_under(KEYS[2], mine, per) end
if all >= 2 * global then
  wait = math.max(wait, until_under(KEYS[3], all, 2 * global))
elseif all >= global and mine > 0 then
  wait = math.max(wait, until_under(KEYS[3], all, global))
end
if wait > 0 then return {'wait', wait} end
local id = redis.call('GETDEL', KEYS[1])
if not id and KEYS[6] then id = redis.call('GETDEL', KEYS[6]) end
if id then
  local key = 'cuevane:session:' .. id
  local f = redis.call('HMGET', key, 'node', 'seals', 'code_id', 'code')
  if f[1] then
    for i = 3, 4 do
      if f[i] and f[i] ~= '' and redis.call('GET', 'cuevane:code:' .. f[i]) == id then
        redis.call('DEL', 'cuevane:code:' .. f[i])
      end
    end
    redis.call('HSET', key, 'code_id', '', 'sealed', '', 'code', '')
    return {'claimed', id, f[1], f[2] or ''}
  end
end
for _, key in ipairs({KEYS[2], KEYS[3]}) do
  redis.call('ZADD', key, now, ARGV[5])
  redis.call('PEXPIRE', key, w)
end
-- Counted all the same, so the moments after a loss give no free guesses.
if not redis.call('GET', KEYS[4]) or redis.call('EXISTS', KEYS[5]) == 1 then return {'lost'} end
return {'wrong'})");

// A missing 'seals' is sent as '' to keep the reply at three strings; the final false reaches the
// caller as nil.
const RedisScript kLocate(R"(
local f = redis.call('HMGET', KEYS[1], 'node', 'seals')
if f[1] then return {'held', f[1], f[2] or ''} end
if not redis.call('GET', KEYS[2]) or redis.call('EXISTS', KEYS[3]) == 1 then return {'lost'} end
return false)");

// A code name may have expired and been reserved by another session since, so it is deleted only
// while it still points to this id.
const RedisScript kRemove(R"(
if redis.call('HGET', KEYS[1], 'node') ~= ARGV[1] then return 0 end
local f = redis.call('HMGET', KEYS[1], 'code_id', 'code')
for i = 1, 2 do
  if f[i] and f[i] ~= '' and redis.call('GET', 'cuevane:code:' .. f[i]) == ARGV[2] then
    redis.call('DEL', 'cuevane:code:' .. f[i])
  end
end
redis.call('DEL', KEYS[1])
return 1)");

// The caller writes the record back on -1 but not on 0, where another node has taken over. With a
// desktop attached, PEXPIREAT undoes an earlier short away lifetime.
const RedisScript kChanged(R"(
local cur = redis.call('HGET', KEYS[1], 'node')
if not cur then return -1 end
if cur ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'watch', ARGV[2])
if ARGV[3] == '1' then redis.call('HSET', KEYS[1], 'code_id', '', 'sealed', '', 'code', '') end
if ARGV[5] ~= '' then redis.call('PEXPIRE', KEYS[1], ARGV[5]) else redis.call('PEXPIREAT', KEYS[1], ARGV[4]) end
return 1)");

// The fields are read before 'node' is overwritten, so the reply names the previous holder, which
// find_for_resume then tells to release the session. A wrong token looks the same as a missing
// record.
const RedisScript kTake(R"(
local f = redis.call('HMGET', KEYS[1], 'node', 'resume', 'watch', 'sealed', 'code_exp', 'exp', 'seals', 'code')
if not f[1] then
  if not redis.call('GET', KEYS[2]) or redis.call('EXISTS', KEYS[3]) == 1 then return {'lost'} end
  return false
end
if f[2] ~= ARGV[2] then return false end
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'seals', ARGV[1])
redis.call('PEXPIREAT', KEYS[1], f[6])
return f)");

// Code names return only for their remaining life: with code_exp 90000 and now 60000, left is
// 30000 ms. Redis rejects a PX that is not positive, hence the check. NX leaves a name that
// another session has since reserved.
const RedisScript kWriteBack(R"(
local cur = redis.call('HGET', KEYS[1], 'node')
if cur and cur ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'seals', ARGV[1], 'resume', ARGV[2], 'watch', ARGV[3],
           'code_id', ARGV[4], 'sealed', ARGV[5], 'code', ARGV[6], 'code_exp', ARGV[7], 'exp', ARGV[8])
if ARGV[11] ~= '' then redis.call('PEXPIRE', KEYS[1], ARGV[11]) else redis.call('PEXPIREAT', KEYS[1], ARGV[8]) end
local left = tonumber(ARGV[7]) - tonumber(ARGV[10])
if not cur and ARGV[4] ~= '' and left > 0 then
  redis.call('SET', KEYS[2], ARGV[9], 'NX', 'PX', left)
  if KEYS[3] then redis.call('SET', KEYS[3], ARGV[9], 'NX', 'PX', left) end
end
return 1)");

const RedisScript kMissing(R"(
local out = {}
for i, key in ipairs(KEYS) do
  if redis.call('EXISTS', key) == 0 then out[#out + 1] = i end
end
return out)");

// Say a node last saw 1000 and finds no epoch at 9000: it stores 9000, starts the window and gets
// 9000 back, which makes check() write everything back. A second node still at 1000 also gets
// 9000, and NX keeps it from extending the running window. A first look never starts one.
const RedisScript kEpoch(R"(
local e = redis.call('GET', KEYS[1])
if e and (ARGV[2] == '' or e == ARGV[2]) then return e end
if not e then
  e = ARGV[1]
  redis.call('SET', KEYS[1], e)
end
if ARGV[2] ~= '' then redis.call('SET', KEYS[2], '1', 'NX', 'PX', ARGV[3]) end
return e)");

}  // namespace cuevane::relay::redis_schema
