/*
 * Turns X-Forwarded-For text into one canonical client address and decides which peers may supply
 * it. The two halves meet in the configuration: parse_address_prefixes produces the kind of
 * entries that trusts_forwarded_for compares with a peer, both sides widened to 16 bytes by
 * as_v6_bytes. forwarded_client picks the entry to believe and leaves its syntax to
 * normalised_address. It does not look at the peer, so the trust decision has to be made by the
 * caller. Nothing here keeps state between calls.
 */
#include "relay/forwarded_for.h"

#include <algorithm>
#include <charconv>

namespace cuevane::relay {
namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_port(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so one prefix check fits both.
std::array<unsigned char, 16> as_v6_bytes(const ip::address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

// Strict parsing: inet_pton's forms only, and no IPv6 zone.
std::optional<ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec || (a.is_v6() && a.to_v6().scope_id() != 0)) return std::nullopt;
  return a;
}

}  // namespace

std::optional<std::string> normalised_address(std::string_view text) {
  text = trim(text);
  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = text.substr(close + 1);
    // After the bracket comes either nothing or a colon and a port: "[::1]" and "[::1]:443" pass,
    // "[::1]443" and "[::1]:" do not.
    if (!after.empty() && (after.front() != ':' || !is_port(after.substr(1)))) return std::nullopt;
    host = text.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6 only
  } else if (auto colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == text.npos) {
    // One colon: IPv4 with a port.
    if (!is_port(text.substr(colon + 1))) return std::nullopt;
    host = text.substr(0, colon);
    if (host.find('.') == std::string_view::npos) return std::nullopt;
  }
  // Text with two or more colons and no brackets arrives here whole, so a bare "::1" is parsed as
  // IPv6 and never split at a colon.
  auto a = parse_ip(host);
  if (!a) return std::nullopt;
  if (a->is_v6() && a->to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a->to_v6()).to_string();
  return a->to_string();
}

Result<std::optional<std::string>> forwarded_client(const std::vector<std::string_view>& lines) {
  // A missing header is a success holding no address, distinct from the error for an unreadable
  // entry.
  if (lines.empty()) return std::optional<std::string>{};
  std::string_view last = lines.back();
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  auto address = normalised_address(last);
  if (!address) return Err{"The X-Forwarded-For header does not end with an IP address."};
  return std::optional<std::string>{std::move(*address)};
}

Result<std::vector<AddressPrefix>> parse_address_prefixes(std::string_view list) {
  std::vector<AddressPrefix> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Stray commas are harmless, and an empty list gives an empty result.
    if (item.empty()) continue;
    auto bad = [&] { return Err{"needs IP addresses or ADDRESS/BITS prefixes, got \"" + std::string(item) + "\""}; };
    std::string_view host = item;
    std::optional<unsigned> bits;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      unsigned n = 0;
      auto digits = item.substr(slash + 1);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The number must use up all the digits: "/8x" and a bare "/" are refused.
      if (ec != std::errc{} || ptr != digits.data() + digits.size()) return bad();
      bits = n;
      host = item.substr(0, slash);
    }
    auto a = parse_ip(host);
    if (!a) return bad();
    unsigned width = a->is_v4() ? 32 : 128;
    if (bits.value_or(width) > width) return bad();
    AddressPrefix p;
    auto bytes = as_v6_bytes(*a);
    std::copy(bytes.begin(), bytes.end(), p.bytes.begin());
    p.bits = bits.value_or(width) + (a->is_v4() ? 96 : 0);
    out.push_back(p);
  }
  return out;
}

bool trusts_forwarded_for(const RelayConfig& config, const ip::address& peer) {
  if (config.trust_forwarded_for) return true;
  auto bytes = as_v6_bytes(peer);
  for (const auto& p : config.trusted_proxies) {
    unsigned full = p.bits / 8, rest = p.bits % 8;
    if (!std::equal(p.bytes.begin(), p.bytes.begin() + full, bytes.begin())) continue;
    if (rest != 0) {
      auto mask = static_cast<unsigned char>(0xff << (8 - rest));
      if ((p.bytes[full] & mask) != (bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

}  // namespace cuevane::relay
