// The embedded default store: two hash maps behind one mutex. Every step is done at once.
#pragma once

#include <mutex>
#include <unordered_map>

#include "relay/session_store.h"

namespace cuevane::relay {

class MemorySessionStore final : public SessionStore {
 public:
  explicit MemorySessionStore(std::size_t max_sessions);

  void create(const Factory& make, Clock::time_point code_expires, Found done) override;
  std::shared_ptr<SessionHandle> find(std::string_view id) override;
  void find_for_resume(const std::string& id, const std::string& resume_token, Found done) override;
  void claim_code(const std::string& code, const std::string& address, AttemptLimiter& limiter,
                  std::function<void(Claim)> done) override;
  void remove(std::string_view id) override;
  std::size_t size() override;
  std::vector<std::shared_ptr<Session>> all() override;

  // The same steps, answered in place: none when full, or for an unknown or expired code.
  std::shared_ptr<Session> create_session(const Factory& make, Clock::time_point code_expires);
  std::shared_ptr<Session> claim(std::string_view code, Clock::time_point now);

 private:
  struct CodeEntry {
    std::string session_id;
    Clock::time_point expires;
  };
  struct Entry {
    std::shared_ptr<Session> session;
    std::string code;  // empty once claimed
  };

  std::shared_ptr<Session> session(std::string_view id);

  const std::size_t max_sessions_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_;
  std::unordered_map<std::string, CodeEntry> codes_;
};

}  // namespace cuevane::relay
