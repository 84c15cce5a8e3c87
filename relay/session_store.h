// Where live sessions and their pairing codes are kept. The relay ships the in-memory store;
// the interface keeps the server free of how sessions are found, so another store can follow.
// Every operation is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cuevane::relay {

class Session;

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Factory = std::function<std::shared_ptr<Session>(const std::string& id, const std::string& code)>;

  virtual ~SessionStore() = default;

  // Registers a session made by `make` under a fresh random id and a pairing code unique among
  // live codes, valid until `code_expires`. None when the store is full.
  virtual std::shared_ptr<Session> create(const Factory& make, Clock::time_point code_expires) = 0;
  virtual std::shared_ptr<Session> find(std::string_view id) = 0;
  // Takes a live code out of circulation (codes are single use) and yields its session; none
  // for an unknown or expired code.
  virtual std::shared_ptr<Session> claim_code(std::string_view code, Clock::time_point now) = 0;
  // Removes a session and any code still pointing at it.
  virtual void remove(std::string_view id) = 0;
  virtual std::size_t size() = 0;
  virtual std::vector<std::shared_ptr<Session>> all() = 0;
};

}  // namespace cuevane::relay
