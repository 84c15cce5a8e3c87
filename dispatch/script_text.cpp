#include "dispatch/script_text.h"

#include <cstdint>

namespace cuevane::dispatch {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// Length of the well-formed sequence at `pos`, or the length of the ill-formed prefix to replace
// (returned negated). Follows the Unicode "maximal subpart" practice.
int sequence_length(std::string_view bytes, size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return 1;
  int needed = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
  if (in_range(lead, 0xC2, 0xDF)) {
    needed = 1;
  } else if (lead == 0xE0) {
    needed = 2, low = 0xA0;
  } else if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) {
    needed = 2;
  } else if (lead == 0xED) {
    needed = 2, high = 0x9F;
  } else if (lead == 0xF0) {
    needed = 3, low = 0x90;
  } else if (in_range(lead, 0xF1, 0xF3)) {
    needed = 3;
  } else if (lead == 0xF4) {
    needed = 3, high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= needed; ++i) {
    if (pos + static_cast<size_t>(i) >= bytes.size()) return -i;
    const auto byte = static_cast<unsigned char>(bytes[pos + static_cast<size_t>(i)]);
    const bool ok = i == 1 ? in_range(byte, low, high) : in_range(byte, 0x80, 0xBF);
    if (!ok) return -i;
  }
  return needed + 1;
}

// Decodes one code point of valid UTF-8 starting at `pos`, with its length.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (pos + length > text.size()) return {0xFFFD, 1};
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1Fu) : length == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3Fu);
  return {cp, length};
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    int length = sequence_length(bytes, pos);
    if (length > 0) {
      text.append(bytes.substr(pos, static_cast<size_t>(length)));
      pos += static_cast<size_t>(length);
    } else {
      text.append(kReplacement);
      pos += static_cast<size_t>(-length);
    }
  }
  return text;
}

std::string trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, length] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;  // step back to the lead byte of the last code point
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
    auto [cp, length] = decode_at(text, start);
    if (!is_white_space(cp) || start + length != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool script_succeeded(const ScriptResult& result) { return result.started && result.exit_status == 0; }

std::string script_output_text(const ScriptResult& result) {
  return trim_white_space(decode_utf8_lossy(result.stdout_bytes));
}

std::string script_error_text(const ScriptResult& result) {
  return trim_white_space(decode_utf8_lossy(result.stderr_bytes));
}

std::optional<std::string> nonempty_output_text(const ScriptResult& result) {
  if (!script_succeeded(result)) return std::nullopt;
  std::string text = script_output_text(result);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string applescript_escape(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size() + 8);
  for (char c : value) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace cuevane::dispatch
