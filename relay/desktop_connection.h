// Hands an upgraded HTTP request over to the desktop's WebSocket connection.
#pragma once

#include <array>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/server.h"

namespace cuevane::relay {

// The connection's admission slots travel with it: relay-wide, its client's (behind a trusted
// proxy), a desktop's.
using DesktopTickets = std::array<Admission::Ticket, 3>;

// `key` is the client's address key, against which the sessions it creates count.
void serve_desktop(RelayContext& ctx, boost::beast::tcp_stream stream,
                   boost::beast::http::request<boost::beast::http::string_body> upgrade, DesktopTickets tickets,
                   std::string key);

}  // namespace cuevane::relay
