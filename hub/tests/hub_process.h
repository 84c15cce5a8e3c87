// Runs the real cuevane-hub with pipes on all three streams, for process tests and the benchmark.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/cpp/child_process.h"

namespace cuevane::hub::testing {

using cuevane::testing::process_gone;

class HubProcess : public cuevane::testing::ChildProcess {
 public:
  // Starts `binary` with the current environment plus `env` (an empty value removes a variable).
  HubProcess(const std::string& binary, const std::map<std::string, std::string>& env)
      : ChildProcess(binary, {}, env) {}

  // Skips lines until one whose "type" (and "status", when given) matches; none after `timeout`.
  std::optional<nlohmann::ordered_json> wait_for(const std::string& type, std::chrono::milliseconds timeout,
                                                 const std::optional<std::string>& status = std::nullopt);
};

}  // namespace cuevane::hub::testing
