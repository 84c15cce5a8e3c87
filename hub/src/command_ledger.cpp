#include "hub/src/command_ledger.h"

#include <algorithm>

namespace cuevane::hub {

CommandLedger::CommandLedger(EventLoop& loop, RequestIdSource& ids, std::chrono::milliseconds timeout,
                             ExpiredHandler on_expired)
    : loop_(loop), ids_(ids), timeout_(timeout), on_expired_(std::move(on_expired)) {}

CommandLedger::~CommandLedger() {
  for (auto& [id, entry] : entries_) loop_.cancel(entry.timer);
}

std::string CommandLedger::open(Transport origin, WatchCommand command) {
  std::string id = ids_.next();
  while (entries_.count(id) != 0) id = ids_.next();  // a collision of 128 random bits is theory, but cheap to rule out
  Entry entry{PendingCommand{id, origin, std::move(command)}, 0, next_sequence_++};
  entry.timer = loop_.after(timeout_, [this, id] { expire(id); });
  entries_.emplace(id, std::move(entry));
  return id;
}

std::optional<PendingCommand> CommandLedger::close(std::string_view request_id) {
  auto it = entries_.find(std::string(request_id));
  if (it == entries_.end()) return std::nullopt;
  loop_.cancel(it->second.timer);
  PendingCommand pending = std::move(it->second.pending);
  entries_.erase(it);
  return pending;
}

std::vector<PendingCommand> CommandLedger::close_all(Transport origin) {
  std::vector<Entry> taken;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.pending.origin == origin) {
      loop_.cancel(it->second.timer);
      taken.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(taken.begin(), taken.end(), [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
  std::vector<PendingCommand> result;
  result.reserve(taken.size());
  for (auto& entry : taken) result.push_back(std::move(entry.pending));
  return result;
}

void CommandLedger::expire(const std::string& request_id) {
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return;
  PendingCommand pending = std::move(it->second.pending);
  entries_.erase(it);
  on_expired_(std::move(pending));
}

}  // namespace cuevane::hub
