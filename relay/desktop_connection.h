// Hands an upgraded HTTP request over to the desktop's WebSocket connection.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/server.h"

namespace cuevane::relay {

void serve_desktop(RelayContext& ctx, boost::beast::tcp_stream stream,
                   boost::beast::http::request<boost::beast::http::string_body> upgrade);

}  // namespace cuevane::relay
