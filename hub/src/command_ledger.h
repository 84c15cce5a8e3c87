// Transport-neutral bookkeeping of watch commands in flight: which request id belongs to which
// transport and watch command, and which ones the page has left unanswered for too long.
// Every command leaves the ledger exactly once: answered (`close`), abandoned (`close_all`)
// or expired (the timeout callback).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/src/event_loop.h"
#include "hub/src/request_ids.h"
#include "hub/src/watch_transport.h"

namespace cuevane::hub {

struct PendingCommand {
  std::string request_id;
  Transport origin = Transport::direct_bluetooth;
  WatchCommand command;
};

class CommandLedger {
 public:
  using ExpiredHandler = std::function<void(PendingCommand)>;

  CommandLedger(EventLoop& loop, RequestIdSource& ids, std::chrono::milliseconds timeout, ExpiredHandler on_expired);
  ~CommandLedger();
  CommandLedger(const CommandLedger&) = delete;
  CommandLedger& operator=(const CommandLedger&) = delete;

  // Records a command and returns its fresh request id.
  std::string open(Transport origin, WatchCommand command);
  // Takes the command with this id out of the ledger; none for an unknown or already closed id.
  std::optional<PendingCommand> close(std::string_view request_id);
  // Takes every command of one transport out, oldest first.
  std::vector<PendingCommand> close_all(Transport origin);

  std::size_t size() const { return entries_.size(); }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Entry {
    PendingCommand pending;
    EventLoop::TimerId timer = 0;
    std::uint64_t sequence = 0;
  };
  void expire(const std::string& request_id);

  EventLoop& loop_;
  RequestIdSource& ids_;
  std::chrono::milliseconds timeout_;
  ExpiredHandler on_expired_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace cuevane::hub
