// Command-line settings of cuevane-relay.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace cuevane::relay {

using Millis = std::chrono::milliseconds;

// Where a shared session store (Redis) listens and how to log in:
// --store redis[s]://[USER[:PASSWORD]@]HOST[:PORT][/DB].
struct StoreAddress {
  std::string host;
  std::uint16_t port = 6379;
  unsigned db = 0;
  bool tls = false;      // rediss://
  std::string user;      // an ACL user; empty: Redis's default user
  std::string password;  // from the URL in a private configuration file, or a file of its own; never logged
  std::string ca_file;   // --store-ca-file: the CA of Redis's certificate (empty: the system's)
  bool shared() const { return !host.empty(); }
};

// An address prefix (ADDRESS/BITS), IPv4 in its IPv4-mapped IPv6 form.
struct AddressPrefix {
  std::array<unsigned char, 16> bytes{};
  unsigned bits = 128;
};

struct RelayConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;  // 0: any free port (printed on start)
  unsigned threads = 0;       // 0: one per core
  Millis pairing_code_ttl{300'000};
  Millis session_ttl{12 * 3600'000};
  Millis resume_window{60'000};
  Millis command_timeout{10'000};
  Millis idle_timeout{60'000};
  Millis request_timeout{10'000};
  std::size_t max_body = 4096;
  std::size_t max_message = 16384;
  std::size_t max_sessions = 100'000;
  std::size_t max_pending_commands = 8;
  unsigned pair_attempts = 10;          // failed pairings per client address per window
  unsigned pair_failures_global = 600;  // failed pairings relay-wide per window
  Millis pair_window{60'000};
  bool trust_forwarded_for = false;            // X-Forwarded-For names the client, from any peer
  std::vector<AddressPrefix> trusted_proxies;  // ... from these peers only (--trusted-proxies)
  StoreAddress store;                          // no host: sessions in memory (one node)
  Millis store_timeout{1000};                  // Redis's answer at most; then it counts as down until it answers again
  // The secret every node of a cluster shares (nodes' messages, pairing code names), and where
  // it and Redis's password are read from; none of them on the command line.
  std::string cluster_secret_file;
  std::string store_password_file;
  std::string cluster_secret;
  // Nodes of the previous release still run: read and write their unsealed messages and clear
  // code names. Only for the length of a rolling upgrade.
  bool legacy_nodes = false;
  // Where phones and watches reach this relay (through its TLS terminator), told to desktops so
  // they can show the phone remote's address; empty: the desktop uses the address it connects to.
  std::string public_url;
  // Admission: what one client address (IPv6: its /64) may hold, so no one fills the relay.
  std::size_t max_connections = 0;  // relay-wide; 0: the descriptor limit less a reserve
  std::size_t max_connections_per_address = 128;
  std::size_t max_sessions_per_address = 50;
  std::size_t session_creations_per_address = 30;
  Millis session_creation_window{60'000};
  Millis unpaired_resume_window{10'000};  // resume window of a session no watch has paired with
};

struct ParsedArgs {
  RelayConfig config;
  bool help = false;
};

// Parses argv (without argv[0]); an error text names the flag and what it needs. `--config FILE`
// reads FILE first ("key = value" lines, the keys being the long flags without "--", "#"
// comments); flags on the command line override it.
Result<ParsedArgs> parse_relay_args(const std::vector<std::string>& args);
// The "key = value" text of a configuration file as flags; `origin` names it in errors.
Result<std::vector<std::string>> config_file_args(std::string_view text, const std::string& origin);
// How many live sessions one address may hold: the flag, but never half the relay or more.
std::size_t sessions_per_address(const RelayConfig& c);
std::string relay_usage();
Result<StoreAddress> parse_store_address(const std::string& text);
// An http:// or https:// base address without query or fragment, trailing slashes removed.
Result<std::string> parse_public_url(const std::string& text);

}  // namespace cuevane::relay
