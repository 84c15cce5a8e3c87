// The phone remote of a relay session: the page the relay serves at /remote, its address and a
// QR code of it carrying the pairing code, for the Cuevane window to show beside the code.
#pragma once

#include <string>
#include <string_view>

#include "hub/src/watch_transport.h"

namespace cuevane::hub {

// The remote's address: the relay's public address when it names one, else the one the hub
// reaches it by (ws:// becoming http://, wss:// https://, without the desktop path). Empty when
// neither gives one.
std::string phone_remote_url(std::string_view public_url, std::string_view relay_url);

// Whether `url`'s host is this computer only (loopback), where no phone can reach it.
bool loopback_only(std::string_view url);

// The page's `phoneRemote` member: the address, the QR code of the address with the pairing code
// in its fragment (never sent to a server), and whether a phone can reach it at all. Null when no
// address or QR code can be made.
Json phone_remote_json(std::string_view remote_url, std::string_view pairing_code);

}  // namespace cuevane::hub
