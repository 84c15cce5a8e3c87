// Splits a byte stream into lines: a line ends at "\n" and a "\r" just before it is dropped too.
// A line longer than the limit is reported once and discarded, so a peer that never sends a line
// feed cannot make us buffer without bound; the line after it arrives as usual.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace cuevane {

// Whether lines that hold only white space reach the reader: the hub and the host skip them, the
// BLE helper reports them as malformed input like any other line that is not a message.
enum class BlankLines { skip, deliver };

class LineSplitter {
 public:
  // `max_line` counts the bytes before the "\n" (a "\r" included).
  LineSplitter(std::size_t max_line, std::function<void(std::string_view)> on_line, std::function<void()> on_overlong,
               BlankLines blank_lines = BlankLines::skip)
      : max_line_(max_line),
        blank_lines_(blank_lines),
        on_line_(std::move(on_line)),
        on_overlong_(std::move(on_overlong)) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (!discarding_) {
        if (buffer_.size() + piece.size() > max_line_) {
          buffer_.clear();
          buffer_.shrink_to_fit();
          discarding_ = true;
          on_overlong_();
        } else if (end != std::string_view::npos && buffer_.empty()) {
          deliver(piece);  // the common case: a whole line inside one read, no copy
        } else {
          buffer_.append(piece);
          if (end != std::string_view::npos) {
            deliver(buffer_);
            buffer_.clear();
          }
        }
      }
      if (end == std::string_view::npos) return;
      discarding_ = false;
      bytes.remove_prefix(end + 1);
    }
  }

  // End of stream: a last line without a line feed still counts.
  void finish() {
    if (!discarding_ && !buffer_.empty()) deliver(buffer_);
    buffer_.clear();
    discarding_ = false;
  }

 private:
  void deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank_lines_ == BlankLines::skip && line.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) return;
    on_line_(line);
  }

  std::size_t max_line_;
  BlankLines blank_lines_;
  std::function<void(std::string_view)> on_line_;
  std::function<void()> on_overlong_;
  std::string buffer_;
  bool discarding_ = false;
};

}  // namespace cuevane
