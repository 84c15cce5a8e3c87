// Sway's IPC (the i3 protocol: "i3-ipc", payload length, message type, JSON payload) on the socket
// SWAYSOCK names, and the window list on top of it. Each request has a connection of its own, so
// threads never share one, and every read and write is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/wayland/compositor_windows.h"

namespace cuevane::dispatch::wayland {

inline constexpr std::uint32_t kSwayRunCommand = 0;
inline constexpr std::uint32_t kSwayGetTree = 4;

// One request and its parsed answer; none when the socket cannot be reached, the answer does not
// come within `bound`, or it is not JSON.
std::optional<nlohmann::json> sway_request(const std::string& socket_path, std::uint32_t type, std::string_view payload,
                                           std::chrono::milliseconds bound);

class SwayWindows final : public CompositorWindows {
 public:
  static constexpr std::chrono::milliseconds kAnswerBound{2000};

  explicit SwayWindows(std::string socket_path) : socket_path_(std::move(socket_path)) {}
  std::optional<std::vector<CompositorWindow>> windows() override;
  bool focus(std::int64_t id) override;

 private:
  std::string socket_path_;
};

// Sway's window list when SWAYSOCK names a socket that answers; none elsewhere.
std::unique_ptr<CompositorWindows> make_sway_windows();

}  // namespace cuevane::dispatch::wayland
