// The process edges of the helper: the standard-input reader thread and signal forwarding.
#pragma once

#include <functional>
#include <string>

#include "ble-peripheral/main_queue.h"

namespace cuevane::ble {

// Longest controller line we keep; a longer one is dropped and handed on as an empty line, so it
// is reported like any other malformed input instead of growing memory without bound.
inline constexpr std::size_t maxControllerLineBytes = 64 * 1024;

// Starts a detached thread that reads standard input line by line ("\n" or "\r\n") and posts
// `onLine(line)` to `queue` for each line, without waiting. At end of input the thread ends.
void startInputReader(MainQueue& queue, std::function<void(std::string)> onLine);

// Splits buffered input into lines; kept apart from the thread so it can be tested and fuzzed.
class LineSplitter {
 public:
  // Feeds bytes; calls `onLine` for every completed line.
  void feed(const char* data, std::size_t size, const std::function<void(std::string)>& onLine);
  // End of input: a trailing unterminated line is still a line.
  void finish(const std::function<void(std::string)>& onLine);

 private:
  std::string partial_;
  bool overflowed_ = false;
};

// SIGINT and SIGTERM each lead to one `onSignal()` on the GLib main context; the handler itself
// only writes one byte to a pipe. Also ignores SIGPIPE so a vanished controller cannot kill us.
void installSignalForwarding(std::function<void()> onSignal);

}  // namespace cuevane::ble
