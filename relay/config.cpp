#include "relay/config.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace cuevane::relay {
namespace {

Result<double> parse_number(const std::string& flag, const std::string& text, double min, double max) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(v) || v < min || v > max) {
    return Err{flag + " needs a number from " + std::to_string(min) + " to " + std::to_string(max) + ", got \"" +
               text + "\""};
  }
  return v;
}

Result<Ok> parse_listen(const std::string& text, RelayConfig& c) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return Err{"--listen needs HOST:PORT, got \"" + text + "\""};
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_number("--listen port", text.substr(colon + 1), 0, 65535);
  if (!port) return Err{port.error()};
  if (*port != std::floor(*port)) return Err{"--listen port must be a whole number"};
  c.host = host;
  c.port = static_cast<std::uint16_t>(*port);
  return Ok{};
}

}  // namespace

Result<StoreAddress> parse_store_address(const std::string& text) {
  const std::string scheme = "redis://";
  auto bad = [&text] { return Err{"--store needs redis://HOST:PORT[/DB], got \"" + text + "\""}; };
  if (text.rfind(scheme, 0) != 0) return bad();
  std::string rest = text.substr(scheme.size());
  StoreAddress a;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    auto db = parse_number("--store database", rest.substr(slash + 1), 0, 15);
    if (!db || *db != std::floor(*db)) return bad();
    a.db = static_cast<unsigned>(*db);
    rest = rest.substr(0, slash);
  }
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) {
    a.host = rest;
  } else {
    auto port = parse_number("--store port", rest.substr(colon + 1), 1, 65535);
    if (!port || *port != std::floor(*port)) return bad();
    a.host = rest.substr(0, colon);
    a.port = static_cast<std::uint16_t>(*port);
  }
  if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) return bad();
  return a;
}

std::string relay_usage() {
  return R"(Usage: cuevane-relay [options]

The Cuevane relay: desktops keep a WebSocket session, watches reach them with HTTP JSON requests.
Speaks plain HTTP; put it behind a TLS terminator (nginx, caddy) to serve watches over HTTPS.
On start it prints {"type":"listening","address":...,"port":...} on standard output.

Options (durations in seconds, fractions allowed):
  --listen HOST:PORT          address to listen on (default 127.0.0.1:8787; port 0 picks a free port)
  --threads N                 I/O threads (default: one per core)
  --pairing-code-ttl S        lifetime of a pairing code (default 300)
  --session-ttl S             lifetime of a session (default 43200)
  --resume-window S           how long a session waits for its desktop to reconnect (default 60)
  --command-timeout S         how long a watch command waits for the desktop's answer (default 10)
  --idle-timeout S            idle connection timeout; WebSocket pings keep live desktops open (default 60)
  --request-timeout S         time to receive one whole HTTP request or handshake (default 10)
  --max-body BYTES            largest watch request body (default 4096)
  --max-message BYTES         largest desktop WebSocket message (default 16384)
  --max-sessions N            live sessions at most (default 100000)
  --max-pending-commands N    unanswered commands per session at most (default 8)
  --pair-attempts N           failed pairings per client address per window (default 10)
  --pair-failures-global N    failed pairings relay-wide per window (default 600)
  --pair-window S             window of the two pairing limits (default 60)
  --trust-forwarded-for       take the client address from the last X-Forwarded-For entry
                              (only behind a proxy that sets it)
  --store redis://HOST:PORT[/DB]
                              share sessions, pairing codes and pairing limits with other
                              relay nodes through Redis (default: in memory, one node)
  --help                      show this text
)";
}

Result<ParsedArgs> parse_relay_args(const std::vector<std::string>& args) {
  ParsedArgs out;
  RelayConfig& c = out.config;
  auto seconds = [](Millis& target, double min, double max) {
    return [&target, min, max](const std::string& flag, const std::string& v) -> Result<Ok> {
      auto n = parse_number(flag, v, min, max);
      if (!n) return Err{n.error()};
      target = Millis{static_cast<std::int64_t>(std::llround(*n * 1000.0))};
      return Ok{};
    };
  };
  auto count = [](auto& target, double min, double max) {
    return [&target, min, max](const std::string& flag, const std::string& v) -> Result<Ok> {
      auto n = parse_number(flag, v, min, max);
      if (!n) return Err{n.error()};
      if (*n != std::floor(*n)) return Err{flag + " needs a whole number, got \"" + v + "\""};
      target = static_cast<std::remove_reference_t<decltype(target)>>(*n);
      return Ok{};
    };
  };
  std::map<std::string, std::function<Result<Ok>(const std::string&, const std::string&)>> with_value{
      {"--listen", [&c](const std::string&, const std::string& v) { return parse_listen(v, c); }},
      {"--threads", count(c.threads, 1, 256)},
      {"--pairing-code-ttl", seconds(c.pairing_code_ttl, 0.05, 3600)},
      {"--session-ttl", seconds(c.session_ttl, 0.1, 7 * 86400)},
      {"--resume-window", seconds(c.resume_window, 0.05, 3600)},
      {"--command-timeout", seconds(c.command_timeout, 0.05, 60)},
      {"--idle-timeout", seconds(c.idle_timeout, 0.5, 3600)},
      {"--request-timeout", seconds(c.request_timeout, 0.1, 300)},
      {"--max-body", count(c.max_body, 256, 1 << 20)},
      {"--max-message", count(c.max_message, 256, 1 << 20)},
      {"--max-sessions", count(c.max_sessions, 1, 500'000)},
      {"--max-pending-commands", count(c.max_pending_commands, 1, 1024)},
      {"--pair-attempts", count(c.pair_attempts, 1, 1'000'000)},
      {"--pair-failures-global", count(c.pair_failures_global, 1, 100'000'000)},
      {"--pair-window", seconds(c.pair_window, 0.1, 86400)},
      {"--store",
       [&c](const std::string&, const std::string& v) -> Result<Ok> {
         auto a = parse_store_address(v);
         if (!a) return Err{a.error()};
         c.store = *a;
         return Ok{};
       }},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    if (a == "--trust-forwarded-for") {
      c.trust_forwarded_for = true;
      continue;
    }
    std::string flag = a, value;
    bool has_value = false;
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      flag = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    auto it = with_value.find(flag);
    if (it == with_value.end()) return Err{"unknown option \"" + a + "\" (see --help)"};
    if (!has_value) {
      if (i + 1 >= args.size()) return Err{flag + " needs a value"};
      value = args[++i];
    }
    if (auto r = it->second(flag, value); !r) return Err{r.error()};
  }
  return out;
}

}  // namespace cuevane::relay
