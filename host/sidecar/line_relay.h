// Reading a service's output stream line by line, and the texts the host makes about a service.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace cuevane::host {

// Longest line relayed from the service. The hub's longest lines echo a page line (at most 1 MiB)
// back; four times that leaves room for any escaping, so a longer line is a fault, dropped with a
// note on standard error rather than buffered without bound.
inline constexpr std::size_t kMaxServiceLineBytes = 4 * 1024 * 1024;

// Reads `fd` to its end through an 8 KiB buffer and calls `on_line` for every line that is not
// blank, without its line feed (and the carriage return just before it). A line that is not valid
// UTF-8 ends the relaying, but the stream is still read to its end so the writer never blocks on
// a full pipe. Closes `fd`. Runs on the calling (relay) thread.
void relay_lines(int fd, const std::function<void(std::string_view line)>& on_line);

// {"message":<text>,"type":"error"}, compact, message first.
std::string error_line(std::string_view message);

}  // namespace cuevane::host
