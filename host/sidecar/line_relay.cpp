#include "host/sidecar/line_relay.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "common/line_splitter.h"
#include "common/utf8.h"

namespace cuevane::host {
namespace {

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
  bool relaying = true;
  LineSplitter splitter(
      kMaxServiceLineBytes,
      [&](std::string_view line) {
        if (!relaying) return;  // the rest of a read after a line that ended relaying
        if (!is_valid_utf8(line)) {
          std::fprintf(stderr,
                       "cuevane-desktop-app: desktop service wrote a line that is not UTF-8; "
                       "ignoring the rest of that stream\n");
          relaying = false;
          return;
        }
        on_line(line);
      },
      [] {
        std::fprintf(stderr, "cuevane-desktop-app: desktop service wrote a line longer than %zu bytes; ignoring it\n",
                     kMaxServiceLineBytes);
      });
  char buffer[8192];
  while (relaying) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      splitter.finish();
      break;
    }
    splitter.feed(std::string_view(buffer, static_cast<size_t>(n)));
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

}  // namespace cuevane::host
