// The phone remote (relay/remote/): a web page compiled into the relay and served at /remote
// under a strict content security policy. It speaks the watch API like any watch.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace cuevane::relay {

struct RemoteFile {
  std::string_view path;  // "/remote" for the page itself, "/remote/..." for its parts
  std::string_view type;
  std::string_view body;
};
// Generated from relay/remote/ at build time (remote/embed.cmake).
extern const RemoteFile kRemoteFiles[];
extern const std::size_t kRemoteFileCount;

// Whether `path` is the remote's ("/remote" or anything below it).
bool is_remote_path(std::string_view path);

// The answer to a GET of `path`: the file with its security headers, 304 when the client holds
// this version already, a redirect from "/remote/"; none when no file is there.
std::optional<boost::beast::http::response<boost::beast::http::string_body>> remote_response(
    std::string_view path, const boost::beast::http::request<boost::beast::http::string_body>& request);

}  // namespace cuevane::relay
