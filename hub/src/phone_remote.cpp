/*
 * Works out where a phone finds the remote page and packs that address, with a QR code, into the
 * page's JSON. phone_remote_url gives the address, from the relay's public one or from the hub's
 * own relay URL. phone_remote_json then takes it with the pairing code, and uses loopback_only to
 * mark addresses a phone cannot reach.
 */
#include "hub/src/phone_remote.h"

#include <algorithm>
#include <cctype>

#include "hub/src/qr_code.h"
#include "protocol/relay.h"

namespace cuevane::hub {
namespace {

// The host of an absolute URL: "[::1]" as "::1", without port, path or user.
std::string_view host_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto rest = url.substr(scheme_end + 3);
  // Cuts path, query and fragment first, so an '@' or ':' in them is not taken for part of the
  // host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // For "[::1]:8080" the bracket closes at index 4, so 3 characters after the first are kept:
  // "::1".
  if (!rest.empty() && rest.front() == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::string phone_remote_url(std::string_view public_url, std::string_view relay_url) {
  if (!public_url.empty()) return std::string(public_url) + std::string(relay::kRemotePath);
  auto scheme_end = relay_url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto scheme = relay_url.substr(0, scheme_end);
  std::string base = scheme == "wss" ? "https" : scheme == "ws" ? "http" : "";
  if (base.empty() || host_of(relay_url).empty()) return {};
  auto rest = relay_url.substr(scheme_end + 3);
  // Without a slash find gives npos, and min turns it into the length: "host:8080" gives 9 and an
  // empty path.
  auto path_start = std::min(rest.find('/'), rest.size());
  auto path = rest.substr(path_start);
  // Behind a path prefix ("wss://example.org/cuevane/v1/desktop") the remote sits beside the API;
  // a desktop path of another shape says nothing about where the rest lives.
  if (path.size() >= relay::kDesktopPath.size() &&
      path.substr(path.size() - relay::kDesktopPath.size()) == relay::kDesktopPath) {
    path.remove_suffix(relay::kDesktopPath.size());
  } else {
    path = {};
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The part before the path is copied whole, so a port stays in the address.
  return base + "://" + std::string(rest.substr(0, path_start)) + std::string(path) + std::string(relay::kRemotePath);
}

bool loopback_only(std::string_view url) {
  auto host = host_of(url);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "localhost" || lower.ends_with(".localhost") || lower == "::1" || lower == "0.0.0.0" ||
         lower.starts_with("127.") || lower == "::ffff:127.0.0.1";
}

Json phone_remote_json(std::string_view remote_url, std::string_view pairing_code) {
  // Null makes session_message leave the member out.
  if (remote_url.empty() || pairing_code.empty()) return nullptr;
  auto qr = make_qr_code(std::string(remote_url) + std::string(relay::kRemoteCodeFragment) + std::string(pairing_code));
  if (!qr) return nullptr;
  Json j;
  j["url"] = remote_url;
  j["qrSize"] = qr->size;
  j["qrModules"] = qr->modules;
  j["loopbackOnly"] = loopback_only(remote_url);
  return j;
}

}  // namespace cuevane::hub
