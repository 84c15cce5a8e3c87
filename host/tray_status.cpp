#include "host/tray_status.h"

#include <array>
#include <utility>

namespace cuevane::host {
namespace {

constexpr std::array<std::pair<TrayState, std::string_view>, 3> kStates{{
    {TrayState::Ready, "ready"},
    {TrayState::Connected, "connected"},
    {TrayState::Attention, "attention"},
}};

}  // namespace

Result<TrayState> parse_tray_state(std::string_view text) {
  for (const auto& [state, name] : kStates) {
    if (text == name) return state;
  }
  return Err{"Unknown tray state \"" + std::string(text) + "\": expected ready, connected or attention."};
}

}  // namespace cuevane::host
