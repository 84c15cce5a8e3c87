#include "hub_process.h"

namespace cuevane::hub::testing {

std::optional<nlohmann::ordered_json> HubProcess::wait_for(const std::string& type, std::chrono::milliseconds timeout,
                                                           const std::optional<std::string>& status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    auto message = nlohmann::ordered_json::parse(*line, nullptr, false);
    if (!message.is_object() || message.value("type", "") != type) continue;
    if (status && message.value("status", "") != *status) continue;
    return message;
  }
}

}  // namespace cuevane::hub::testing
