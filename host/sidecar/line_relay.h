// Reading a service's output stream line by line, and the texts the host makes about a service.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace cuevane::host {

// Reads `fd` to its end through an 8 KiB buffer and calls `on_line` for every line that is not
// blank, without its line feed (and the carriage return just before it). A line that is not valid
// UTF-8 ends the relaying, but the stream is still read to its end so the writer never blocks on
// a full pipe. Closes `fd`. Runs on the calling (relay) thread.
void relay_lines(int fd, const std::function<void(std::string_view line)>& on_line);

// {"message":<text>,"type":"error"}, compact, message first.
std::string error_line(std::string_view message);

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)" for a waitpid status.
std::string exit_status_text(int wait_status);

}  // namespace cuevane::host
