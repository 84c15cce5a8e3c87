/*
 * Keeps sessions in process memory, reachable by id and, until claimed, by a pairing code.
 * Creating a session fills both maps under one lock; claiming a code uses it up but leaves the
 * session, which stays until it is removed by id. The callback methods wrap the direct ones and
 * call back before they return, after the store's lock is released.
 */
#include "relay/memory_session_store.h"

#include <utility>

#include "relay/attempt_limiter.h"
#include "relay/secure_random.h"
#include "relay/session.h"

namespace cuevane::relay {

MemorySessionStore::MemorySessionStore(std::size_t max_sessions) : max_sessions_(max_sessions) {}

void MemorySessionStore::create(const Factory& make, Clock::time_point code_expires, Found done) {
  auto session = create_session(make, code_expires);
  auto status = session ? StoreStatus::done : StoreStatus::full;
  done(status, std::move(session));
}

std::shared_ptr<Session> MemorySessionStore::create_session(const Factory& make, Clock::time_point code_expires) {
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= max_sessions_) return nullptr;
  std::string id;
  do {
    id = random_token(kSessionIdBytes);
  } while (sessions_.count(id) != 0);
  // max_sessions is far below the million codes, so this ends quickly; expired codes that no
  // one claimed are dropped on the way so they never block a fresh one.
  std::string code;
  for (;;) {
    code = random_pairing_code();
    auto it = codes_.find(code);
    if (it == codes_.end()) break;
    if (it->second.expires <= Clock::now()) {
      // Clear the old session's copy too: otherwise its later removal would erase this code from
      // under the new session that is about to get it.
      if (auto s = sessions_.find(it->second.session_id); s != sessions_.end()) s->second.code.clear();
      codes_.erase(it);
      break;
    }
  }
  // The factory runs with the mutex held, so it must not call back into this store.
  auto session = make(id, code);
  codes_.emplace(code, CodeEntry{id, code_expires});
  sessions_.emplace(id, Entry{session, code});
  return session;
}

std::shared_ptr<Session> MemorySessionStore::session(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second.session;
}

std::shared_ptr<SessionHandle> MemorySessionStore::find(std::string_view id) { return session(id); }

// An unknown id also reports done, with a null session.
void MemorySessionStore::find_for_resume(const std::string& id, const std::string&, Found done) {
  done(StoreStatus::done, session(id));
}

void MemorySessionStore::claim_code(const std::string& code, const std::string& address, AttemptLimiter& limiter,
                                    std::function<void(Claim)> done) {
  auto now = Clock::now();
  std::shared_ptr<Session> session;
  // The limiter learns the result from the same call that uses up the code, and both work from one
  // reading of the clock.
  auto wait = limiter.attempt(address, now, [&] {
    session = claim(code, now);
    return session != nullptr;
  });
  if (wait.count() > 0) return done(Claim{Claim::Kind::too_many_attempts, nullptr, wait});
  done(session ? Claim{Claim::Kind::claimed, std::move(session), {}} : Claim{Claim::Kind::wrong_code, nullptr, {}});
}

std::shared_ptr<Session> MemorySessionStore::claim(std::string_view code, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(std::string(code));
  if (it == codes_.end()) return nullptr;
  CodeEntry entry = std::move(it->second);
  // Erased before the expiry check, so even a late attempt uses up the code. A code expiring
  // exactly now counts as expired.
  codes_.erase(it);
  auto s = sessions_.find(entry.session_id);
  if (s == sessions_.end()) return nullptr;
  s->second.code.clear();
  if (entry.expires <= now) return nullptr;
  return s->second.session;
}

void MemorySessionStore::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return;
  // An empty code was claimed or dropped, and the same digits may since belong to another session.
  if (!it->second.code.empty()) codes_.erase(it->second.code);
  sessions_.erase(it);
}

std::size_t MemorySessionStore::size() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::vector<std::shared_ptr<Session>> MemorySessionStore::all() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  // Shared pointers keep these sessions alive for the caller even if they are removed meanwhile.
  for (auto& [id, e] : sessions_) out.push_back(e.session);
  return out;
}

}  // namespace cuevane::relay
