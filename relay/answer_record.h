// What a session remembers of the commands it handled, so that a command sent again because its
// answer never reached the watch (a phone's network lost it) is answered again rather than run
// twice. Bounded: the oldest entries give way first. Not thread-safe: the session's strand owns it.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "protocol/relay.h"

namespace cuevane::relay {

class AnswerRecord {
 public:
  explicit AnswerRecord(std::size_t capacity) : capacity_(capacity) {}

  // The desktop's answer to `command` if it was given: the same commandId with the same command
  // word (an id sent again for another command is a new command).
  const Acknowledgement* find(const WatchCommand& command) const;
  void answered(const WatchCommand& command, Acknowledgement ack);
  // The command timed out unanswered; the desktop may still have carried it out.
  void timed_out(const WatchCommand& command);
  // The desktop's late answer to a command that timed out: kept for a repeat. False when no
  // command with that id timed out here.
  bool answered_late(const Acknowledgement& ack);

 private:
  struct Entry {
    std::string command;
    std::optional<Acknowledgement> ack;
  };
  void put(const std::string& id, Entry entry);

  std::size_t capacity_;
  std::map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace cuevane::relay
