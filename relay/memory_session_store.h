// The embedded default store: two hash maps behind one mutex.
#pragma once

#include <mutex>
#include <unordered_map>

#include "relay/session_store.h"

namespace cuevane::relay {

class MemorySessionStore final : public SessionStore {
 public:
  explicit MemorySessionStore(std::size_t max_sessions);

  std::shared_ptr<Session> create(const Factory& make, Clock::time_point code_expires) override;
  std::shared_ptr<Session> find(std::string_view id) override;
  std::shared_ptr<Session> claim_code(std::string_view code, Clock::time_point now) override;
  void remove(std::string_view id) override;
  std::size_t size() override;
  std::vector<std::shared_ptr<Session>> all() override;

 private:
  struct CodeEntry {
    std::string session_id;
    Clock::time_point expires;
  };
  struct Entry {
    std::shared_ptr<Session> session;
    std::string code;  // empty once claimed
  };

  const std::size_t max_sessions_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_;
  std::unordered_map<std::string, CodeEntry> codes_;
};

}  // namespace cuevane::relay
