// Routine events (helper diagnostics, malformed watch frames, ignored results) go to a log
// file, never to stderr: the host shows every stderr line to the user as an error.
#pragma once

#include <string_view>

namespace cuevane::hub {

class RoutineLog {
 public:
  virtual ~RoutineLog() = default;
  virtual void write(std::string_view line) = 0;
};

class NullLog final : public RoutineLog {
 public:
  void write(std::string_view) override {}
};

}  // namespace cuevane::hub
