// What the Bluetooth helper's event lines mean for the page. The whole mapping from helper
// events to `ble_status` / `watch_status` lives in helper_events.cpp, in one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/src/watch_transport.h"

namespace cuevane::hub {

struct HelperEffect {
  std::vector<Json> page_messages;      // status lines for the page, in order
  std::optional<WatchCommand> command;  // a watch command to hand to the bookkeeping
  std::optional<WatchCommand> reject;   // a command with a usable id but unusable content:
                                        // answered "failed" at once so the watch is not left waiting
  std::string log;                      // a line for the routine log, empty for none
};

// Interprets one event line the helper wrote on its standard output.
HelperEffect interpret_helper_line(std::string_view line);

// Controller lines the hub writes to the helper.
std::string helper_shutdown_line();
std::string helper_acknowledgement_line(const WatchCommand& command, const CommandOutcome& outcome);

}  // namespace cuevane::hub
