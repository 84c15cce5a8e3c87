// Client addresses named by a proxy in X-Forwarded-For: which peers may name them, and which
// address a request names. Only a trusted proxy's word counts, and only an address in its one
// plain textual form, so one client cannot spend many per-address budgets by writing its address
// in other ways (203.0.113.07, 0xcb.0.113.7) or by adding a header line of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/result.h"
#include "relay/config.h"

namespace cuevane::relay {

// "ADDRESS[/BITS]" items separated by commas (spaces allowed): 127.0.0.1, 10.0.0.0/8, ::1.
Result<std::vector<AddressPrefix>> parse_address_prefixes(std::string_view list);

// Whether a connection from `peer` may name its client in X-Forwarded-For.
bool trusts_forwarded_for(const RelayConfig& config, const boost::asio::ip::address& peer);

// An IP address as the relay counts it, in its usual textual form: dotted decimal IPv4 (no
// leading zeros, no other bases), IPv6 (brackets allowed), either with a ":port" after it
// (IPv6 in brackets); an IPv4-mapped IPv6 address as its IPv4 form. None for anything else.
std::optional<std::string> normalised_address(std::string_view text);

// The client named by a request's X-Forwarded-For lines, in order: the last entry of the last
// line, which a proxy appending to the header (on the existing line or on a line of its own)
// wrote itself; entries before it are the client's to forge. None without the header; an error
// when that entry is not an address.
Result<std::optional<std::string>> forwarded_client(const std::vector<std::string_view>& lines);

}  // namespace cuevane::relay
