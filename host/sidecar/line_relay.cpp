#include "host/sidecar/line_relay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "host/utf8.h"

namespace cuevane::host {
namespace {

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Reads and discards until the end of the stream.
void drain(int fd) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

void relay_lines(int fd, const std::function<void(std::string_view line)>& on_line) {
  char buffer[8192];
  std::string pending;
  bool relaying = true;
  // Returns false when the line ends relaying.
  auto deliver = [&](std::string_view line) {
    if (!is_valid_utf8(line)) {
      std::fprintf(stderr, "cuevane-desktop-app: desktop service wrote a line that is not UTF-8; "
                           "ignoring the rest of that stream\n");
      return false;
    }
    if (!is_blank(line)) on_line(line);
    return true;
  };
  while (relaying) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !pending.empty()) deliver(pending);
      break;
    }
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; relaying && (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      relaying = deliver(line);
    }
    pending.erase(0, start);
  }
  if (!relaying) drain(fd);
  ::close(fd);
}

std::string error_line(std::string_view message) {
  nlohmann::ordered_json object;
  object["message"] = std::string(message);
  object["type"] = "error";
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(number);
    if (const char* name = ::sigabbrev_np(number)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(wait_status);
}

}  // namespace cuevane::host
