// JSON lines: one compact UTF-8 JSON object per line, the format of every pipe between our processes.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>
#include <nlohmann/json.hpp>

namespace cuevane {

// Compact text plus "\n". Invalid UTF-8 inside strings is replaced rather than thrown about,
// so a bad byte from outside can never take a writer down.
template <typename Json>
std::string to_json_line(const Json& value) {
  std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

// The deepest nesting of arrays and objects taken from outside. Our own messages nest two or
// three levels; anything deeper is refused before it is parsed, so no recursive step on the value
// (a copy, a comparison, a dump) can run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 32;

// Whether the arrays and objects in `text` nest no deeper than `max_depth`. A single pass that
// skips strings; it says nothing about whether the text is valid JSON.
inline bool json_nesting_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Parses one line without throwing; none for anything that is not a JSON object, or that nests
// deeper than kMaxJsonDepth.
template <typename Json = nlohmann::json>
std::optional<Json> parse_json_object(std::string_view text) {
  if (!json_nesting_within(text)) return std::nullopt;
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Writes the whole buffer with as few write(2) calls as the pipe allows (one, for lines under
// PIPE_BUF), retrying on EINTR. Returns false when the reader is gone or the fd failed.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace cuevane
