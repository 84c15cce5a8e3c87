// Keeps a flood of identical lines from reaching people (stderr, which the host shows the user)
// or the disk (hub.log). Within one window each distinct text is written once; its repeats are
// counted and written as one line when the window ends. New kinds of text beyond a bound are
// left out and counted too, so a flood of ever-different texts is bounded as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hub/src/event_loop.h"
#include "hub/src/routine_log.h"

namespace cuevane::hub {

class RepeatFilter {
 public:
  RepeatFilter(EventLoop& loop, std::chrono::milliseconds window, std::size_t max_kinds,
               std::function<void(std::string_view)> sink);
  ~RepeatFilter();
  RepeatFilter(const RepeatFilter&) = delete;
  RepeatFilter& operator=(const RepeatFilter&) = delete;

  void write(std::string_view text);
  // Ends the window now: writes what was counted (at exit, so no count is lost).
  void flush();

 private:
  EventLoop& loop_;
  std::chrono::milliseconds window_;
  std::size_t max_kinds_;
  std::function<void(std::string_view)> sink_;
  struct Kind {
    std::string text;
    std::size_t repeats = 0;  // since it was written
  };
  std::vector<Kind> kinds_;                                // written this window, in order
  std::map<std::string, std::size_t, std::less<>> index_;  // text -> position in kinds_
  std::size_t left_out_ = 0;                               // lines of kinds beyond max_kinds_
  EventLoop::TimerId timer_ = 0;
};

// A routine log whose lines pass through a RepeatFilter on their way to `target`.
class FilteredLog final : public RoutineLog {
 public:
  FilteredLog(EventLoop& loop, RoutineLog& target, std::chrono::milliseconds window, std::size_t max_kinds)
      : filter_(loop, window, max_kinds, [&target](std::string_view line) { target.write(line); }) {}
  void write(std::string_view line) override { filter_.write(line); }
  void flush() { filter_.flush(); }

 private:
  RepeatFilter filter_;
};

}  // namespace cuevane::hub
