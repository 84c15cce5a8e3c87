// The process edges of the helper: the standard-input reader thread and signal forwarding.
#pragma once

#include <functional>
#include <string>

#include "ble-peripheral/main_queue.h"
#include "common/line_splitter.h"

namespace cuevane::ble {

// Longest controller line we keep; a longer one is dropped and handed on as an empty line, so it
// is reported like any other malformed input instead of growing memory without bound.
inline constexpr std::size_t maxControllerLineBytes = 64 * 1024;

// Lines read but not yet handled on the main queue at most: past it the reader waits for the
// main queue, and the controller's writes wait in the pipe, as the hub's own input does. Without
// it a controller writing faster than the main queue handles would grow memory without bound.
inline constexpr std::size_t maxQueuedControllerLines = 16;

// Reads `fd` line by line ("\n" or "\r\n") until its end and posts `onLine(line)` to `queue` for
// each line, waiting while `maxQueuedControllerLines` of them are not handled yet.
void readInputLines(int fd, MainQueue& queue, std::function<void(std::string)> onLine);

// readInputLines on standard input, in a detached thread.
void startInputReader(MainQueue& queue, std::function<void(std::string)> onLine);

// The splitter the reader thread uses: every line, blank ones too, and an empty line for one that
// is too long. Apart from the thread so it can be fuzzed.
LineSplitter controllerLineSplitter(std::function<void(std::string)> onLine);

// SIGINT and SIGTERM each lead to one `onSignal()` on the GLib main context; the handler itself
// only writes one byte to a pipe. Also ignores SIGPIPE so a vanished controller cannot kill us.
void installSignalForwarding(std::function<void()> onSignal);

}  // namespace cuevane::ble
