#include "relay/remote_page.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <boost/beast/http/field.hpp>

#include "protocol/relay.h"

namespace cuevane::relay {
namespace {

namespace http = boost::beast::http;

// Its own files only; requests to its own origin only (the watch API); no inline script or style,
// no frames, no forms posted elsewhere, no base address of its own.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A version tag per file, the same on every node of one build: FNV-1a over the body.
std::string etag_of(std::string_view body) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace

bool is_remote_path(std::string_view path) {
  return path == kRemotePath || (path.size() > kRemotePath.size() &&
                                 path.substr(0, kRemotePath.size()) == kRemotePath && path[kRemotePath.size()] == '/');
}

std::optional<http::response<http::string_body>> remote_response(std::string_view path,
                                                                 const http::request<http::string_body>& request) {
  http::response<http::string_body> res(http::status::ok, 11);
  res.set(http::field::server, "cuevane-relay");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(request.keep_alive());
  if (path.size() == kRemotePath.size() + 1 && is_remote_path(path)) {
    // "/remote/": the page's own relative addresses only work at "/remote".
    res.result(http::status::permanent_redirect);
    res.set(http::field::location, "../remote");
    res.set(http::field::cache_control, "no-store");
    res.prepare_payload();
    return res;
  }
  for (std::size_t i = 0; i < kRemoteFileCount; ++i) {
    const RemoteFile& file = kRemoteFiles[i];
    if (file.path != path) continue;
    const std::string etag = etag_of(file.body);
    res.set(http::field::etag, etag);
    // Kept by the phone, but checked each time, so an upgraded relay is picked up at once.
    res.set(http::field::cache_control, "no-cache");
    auto match = request.find(http::field::if_none_match);
    if (match != request.end() && std::string_view(match->value().data(), match->value().size()) == etag) {
      res.result(http::status::not_modified);
      return res;
    }
    res.set(http::field::content_type, std::string(file.type));
    res.set("Content-Security-Policy", kContentSecurityPolicy);
    res.set(http::field::x_frame_options, "DENY");
    res.body() = std::string(file.body);
    res.prepare_payload();
    return res;
  }
  return std::nullopt;
}

}  // namespace cuevane::relay
