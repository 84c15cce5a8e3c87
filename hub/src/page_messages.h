// The lines exchanged with the control page: builders for what the hub writes (members in the
// order the page checks them, `type` first) and the parser for what the page writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "hub/src/watch_transport.h"

namespace cuevane::hub {

// --- hub -> page -----------------------------------------------------------------------------
Json sidecar_ready_message(std::string_view relay_url, Transport default_mode);
// `mode` none means neither transport runs ("stopped").
Json connection_mode_message(std::optional<Transport> mode);
Json ble_status_message(std::string_view status, const std::optional<std::string>& message = std::nullopt);
Json relay_status_message(std::string_view status);
Json watch_status_message(std::string_view status);
Json input_status_message(std::string_view state, std::string_view backend, std::string_view message);
Json input_dispatch_requested_message(std::string_view request_id, std::string_view command, Transport transport);
Json command_acknowledged_message(const std::optional<std::string>& message, std::string_view command_id, bool executed,
                                  std::int64_t executed_at_ms);
Json error_message(std::string_view message);
// A relay session the watch can pair with; times in milliseconds since the Unix epoch.
// `phone_remote` (phone_remote.h), when not null, says how a phone pairs with it.
Json session_message(std::string_view session_id, std::string_view pairing_code, std::int64_t expires_at,
                     std::int64_t pairing_code_expires_at, const Json& phone_remote = nullptr);
Json session_cleared_message();

// --- page -> hub -----------------------------------------------------------------------------
struct NewSessionRequest {
  bool force = false;
};
struct DisconnectRequest {};
struct StartDirectBluetoothRequest {};
struct RestartDirectBluetoothRequest {};
struct ShutdownRequest {};
// A page that starts afresh (reloaded while the hub kept running) asks for the current state.
struct ReportStatusRequest {};
// Written by the host: the page's web process died, so nobody carries out or hears anything until
// the reloaded page asks for the state.
struct PageGoneRequest {};
struct DispatchResult {
  std::string request_id;
  bool executed = false;
  std::optional<std::string> message;
};

using PageRequest =
    std::variant<NewSessionRequest, DisconnectRequest, StartDirectBluetoothRequest, RestartDirectBluetoothRequest,
                 ShutdownRequest, ReportStatusRequest, PageGoneRequest, DispatchResult>;

// One page line (without its line feed). The error is a sentence for the user.
Result<PageRequest> parse_page_line(std::string_view line);

// Whether a failure text is the end of the presentation, as the page itself decides it.
bool is_presentation_ended(std::string_view text);

}  // namespace cuevane::hub
