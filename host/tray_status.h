// The tray item's state at a glance, as the page reports it with `set_tray_status`.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace cuevane::host {

enum class TrayState {
  Ready,      // the desktop service runs, no watch yet: normal waiting
  Connected,  // a watch is connected and input is ready: ready to present
  Attention,  // the page shows a notice the user must act on, or the service is not running
};

// "ready", "connected", "attention"; anything else is an error text naming the accepted states.
Result<TrayState> parse_tray_state(std::string_view text);

}  // namespace cuevane::host
