// Where the helper's two kinds of output go: event lines for the controller (stdout) and plain
// diagnostics for people (stderr).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace cuevane::ble {

using Event = nlohmann::ordered_json;

class EventOutput {
 public:
  virtual ~EventOutput() = default;
  // `emit`: one compact JSON line. Never fails visibly.
  virtual void emit(const Event& event) = 0;
  // `stderr`: one diagnostic line, no prefix.
  virtual void diagnostic(std::string_view message) = 0;
};

// The process's real output: each line is one unbuffered write(2) on fd 1 or fd 2.
class StdioEventOutput final : public EventOutput {
 public:
  void emit(const Event& event) override;
  void diagnostic(std::string_view message) override;
};

}  // namespace cuevane::ble
