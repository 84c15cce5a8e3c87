#include "relay/answer_record.h"

#include <algorithm>

namespace cuevane::relay {

const Acknowledgement* AnswerRecord::find(const WatchCommand& command) const {
  auto it = entries_.find(command.command_id);
  if (it == entries_.end() || !it->second.ack || it->second.command != command.command) return nullptr;
  return &*it->second.ack;
}

void AnswerRecord::answered(const WatchCommand& command, Acknowledgement ack) {
  put(command.command_id, Entry{command.command, std::move(ack)});
}

void AnswerRecord::timed_out(const WatchCommand& command) {
  put(command.command_id, Entry{command.command, std::nullopt});
}

bool AnswerRecord::answered_late(const Acknowledgement& ack) {
  auto it = entries_.find(ack.command_id);
  if (it == entries_.end() || it->second.ack) return false;
  it->second.ack = ack;
  return true;
}

void AnswerRecord::put(const std::string& id, Entry entry) {
  if (capacity_ == 0) return;
  if (auto it = entries_.find(id); it != entries_.end()) {
    order_.erase(std::find(order_.begin(), order_.end(), id));
    entries_.erase(it);
  }
  while (entries_.size() >= capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.emplace(id, std::move(entry));
  order_.push_back(id);
}

}  // namespace cuevane::relay
