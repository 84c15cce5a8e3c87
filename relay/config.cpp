/*
 * Turns the relay's command line and optional config files into one ParsedArgs, checking numbers
 * and addresses before storing them. parse_relay_args goes over the arguments twice: first it
 * loads each --config file through config_file_args, then it applies the command line to the same
 * config, so flags given there win. Both passes use apply_args, whose table maps a flag to a
 * setter built on the small parsers above it. The first error ends the parsing and comes back as
 * text for the user, with file and line when a file caused it.
 */
#include "relay/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <sys/stat.h>

#include "relay/forwarded_for.h"

namespace cuevane::relay {
namespace {

// The whole text must be one number within min and max, both included. std::from_chars ignores the
// locale and takes no leading space or plus sign, but it does accept an exponent, so "1e3" is
// 1000.
Result<double> parse_number(const std::string& flag, const std::string& text, double min, double max) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The pointer test rejects trailing text such as "10s". The isfinite test is needed because
  // from_chars also reads "inf" and "nan", and a NaN would pass both range comparisons.
  if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(v) || v < min || v > max) {
    return Err{flag + " needs a number from " + std::to_string(min) + " to " + std::to_string(max) + ", got \"" + text +
               "\""};
  }
  return v;
}

// Splits at the last colon so that an IPv6 host keeps its own: "[::1]:8787" gives host "::1" and
// port 8787. The config is written only after both parts have passed, so an error leaves it
// unchanged.
Result<Ok> parse_listen(const std::string& text, RelayConfig& c) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return Err{"--listen needs HOST:PORT, got \"" + text + "\""};
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_number("--listen port", text.substr(colon + 1), 0, 65535);
  if (!port) return Err{port.error()};
  // parse_number works in doubles, so a fraction such as 80.5 gets this far and would be cut to 80
  // by the cast.
  if (*port != std::floor(*port)) return Err{"--listen port must be a whole number"};
  c.host = host;
  c.port = static_cast<std::uint16_t>(*port);
  return Ok{};
}

}  // namespace

namespace {

// %XX in the user and password of a URL (so they may hold ':', '@' or '/').
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    unsigned value = 0;
    // Both hex digits must exist: in "%41" the last index read is 2 and the size is 3, while "%4"
    // is refused here.
    if (i + 2 >= text.size()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars stops at the first character that is not a hex digit, so "%4g" reads only one
    // digit and fails the pointer test.
    if (ec != std::errc{} || ptr != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

}  // namespace

Result<StoreAddress> parse_store_address(const std::string& text) {
  auto bad = [] {
    // The text may hold a password: say what is wanted without repeating it.
    return Err{"--store needs redis://[USER[:PASSWORD]@]HOST[:PORT][/DB] or rediss://... for TLS"};
  };
  StoreAddress a;
  std::string rest;
  if (text.rfind("redis://", 0) == 0) {
    rest = text.substr(8);
  } else if (text.rfind("rediss://", 0) == 0) {
    rest = text.substr(9);
    a.tls = true;
  } else {
    return bad();
  }
  // The login is cut off first, so a ':' or '/' in a password cannot be taken for the port or
  // database. Searching for the last '@' also lets an unescaped one stay in the password.
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string login = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon ends the user name, so later ones belong to the password, and a colon within
    // the user name has to be written as %3A. Without a colon the whole login is the user and the
    // password is empty.
    auto colon = login.find(':');
    auto user = percent_decoded(login.substr(0, colon));
    auto password = percent_decoded(colon == std::string::npos ? std::string() : login.substr(colon + 1));
    if (!user || !password) return bad();
    a.user = *user;
    a.password = *password;
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    auto db = parse_number("--store database", rest.substr(slash + 1), 0, 15);
    // The message from parse_number quotes its input, so it is dropped in favour of the one that
    // repeats nothing. A slash with no number after it is refused too.
    if (!db || *db != std::floor(*db)) return bad();
    a.db = static_cast<unsigned>(*db);
    rest = rest.substr(0, slash);
  }
  auto colon = rest.rfind(':');
  // A closing bracket at the end means the last colon is inside an IPv6 address, as in "[::1]",
  // and no port was given.
  if (colon == std::string::npos || rest.back() == ']') {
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

Result<std::string> parse_public_url(const std::string& text) {
  auto bad = [&text] {
    return Err{"--public-url needs http(s)://HOST[:PORT][/PATH] without query or fragment, got \"" + text + "\""};
  };
  auto scheme_end = text.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : text.substr(0, scheme_end);
  if ((scheme != "http" && scheme != "https") || text.size() > 512) return bad();
  // Read as unsigned char so that bytes from 0x80 up compare as large values and are refused with
  // the control characters, rather than as negative ones.
  for (unsigned char ch : text) {
    if (ch <= ' ' || ch >= 0x7f || ch == '?' || ch == '#' || ch == '"' || ch == '<' || ch == '>' || ch == '\\') {
      return bad();
    }
  }
  std::string url = text;
  while (url.size() > scheme_end + 3 && url.back() == '/') url.pop_back();
  auto host_start = scheme_end + 3;
  if (host_start >= url.size() || url[host_start] == '/' || url[host_start] == ':') return bad();
  return url;
}

// Plain text that is not generated from RelayConfig or the flag table: a new flag, default or
// limit has to be entered here by hand as well.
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
  --trusted-proxies LIST      take the client address from the last X-Forwarded-For entry on
                              connections from these addresses or ADDRESS/BITS prefixes (comma-
                              separated: the TLS terminator's); others count by their own address
  --trust-forwarded-for       the same for connections from anywhere (only where nothing but the
                              proxy can reach the relay; =false turns it off again)
  --public-url URL            where phones reach this relay, e.g. https://relay.example.org
                              (told to desktops for the phone remote's address and QR code;
                              default: the address each desktop connects to)
  --store redis://HOST:PORT[/DB]
                              share sessions, pairing codes and pairing limits with other
                              relay nodes through Redis (default: in memory, one node);
                              rediss:// for TLS; USER[:PASSWORD]@ before HOST logs in, the
                              password only in a --config file no other user can read
  --store-password-file FILE  Redis's password, from a file only its owner can read (under
                              systemd also the credential "redis-password")
  --store-ca-file FILE        the CA that signed Redis's certificate (default: the system's)
  --store-timeout S           Redis's answer at most; then it counts as down until it answers
                              again (default 1)
  --cluster-secret-file FILE  the secret every node sharing the store has (it seals the nodes'
                              messages and names pairing codes), from a file only its owner can
                              read (under systemd also the credential "cluster-secret")
  --legacy-nodes              during a rolling upgrade from the release before node messages
                              were sealed: exchange its unsealed messages (=false turns it off)

Admission, per client address (an IPv6 address counts as its /64):
  --max-connections N         open connections relay-wide (default 0: the descriptor limit less
                              a reserve kept for accepting and refusing); desktops take at most
                              half of them
  --max-connections-per-address N
                              open connections per address (default 128)
  --max-sessions-per-address N
                              live sessions per address (default 50; never half of
                              --max-sessions or more)
  --session-creations-per-address N
                              sessions one address may create per window (default 30)
  --session-creation-window S window of that count, sliding (default 60)
  --unpaired-resume-window S  how long a session no watch paired with waits for its desktop to
                              reconnect (default 10; at most --resume-window)

  --config FILE               read "key = value" lines first (keys: the long flags without
                              "--"; "#" starts a comment); flags given here override them
  --help                      show this text
)";
}

// Caps the configured limit below half of all sessions, so one address cannot hold half the relay.
// With --max-sessions 50 the cap is (50 - 1) / 2 = 24, even if 50 per address is configured. The
// floor of 1 matters for a maximum of 1 or 2, where the division gives 0 and nobody could open a
// session. max_sessions must be at least 1, which its flag enforces, since the subtraction is
// unsigned.
std::size_t sessions_per_address(const RelayConfig& c) {
  return std::min(c.max_sessions_per_address, std::max<std::size_t>(1, (c.max_sessions - 1) / 2));
}

Result<std::vector<std::string>> config_file_args(std::string_view text, const std::string& origin) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  // Blank and comment lines are counted too, so the number in an error matches what an editor
  // shows.
  for (int number = 1; std::getline(in, line); ++number) {
    // The cut comes before any other parsing and knows no quoting, so a '#' cannot be part of a
    // value. In the login of a store URL it can be written as %23.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    auto trim = [](std::string s) {
      // The carriage return is trimmed as well, because getline leaves it at the end of each line
      // in a file with Windows line endings.
      auto b = s.find_first_not_of(" \t\r");
      if (b == std::string::npos) return std::string();
      return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
    };
    line = trim(line);
    if (line.empty()) continue;
    const std::string where = origin + ":" + std::to_string(number) + ": ";
    // Only the first '=' separates, so a value may contain more of them.
    auto eq = line.find('=');
    if (eq == std::string::npos) return Err{where + "needs \"key = value\", got \"" + line + "\""};
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // Keys are written without dashes. A file cannot name another config file, and help makes
    // sense only on the command line.
    if (key.empty() || key.rfind("-", 0) == 0 || key == "config" || key == "help") {
      return Err{where + "unknown key \"" + key + "\""};
    }
    out.push_back("--" + key + "=" + value);
    out.push_back(where);  // consumed as the origin of the flag before it
  }
  return out;
}

namespace {

// `private_file`: the file's other users cannot read it, so it may hold a password.
Result<Ok> apply_args(const std::vector<std::string>& args, bool from_file, bool private_file, ParsedArgs& out) {
  // A reference into the caller's result: successive calls with the same ParsedArgs layer their
  // settings, and a flag that does not appear keeps its earlier value.
  RelayConfig& c = out.config;
  // Builds a setter for one duration field. The lambda captures the field itself, not the local
  // parameter, so it stays valid for as long as the config does.
  auto seconds = [](Millis& target, double min, double max) {
    return [&target, min, max](const std::string& flag, const std::string& v) -> Result<Ok> {
      auto n = parse_number(flag, v, min, max);
      if (!n) return Err{n.error()};
      // Rounds to whole milliseconds, so 0.05 becomes 50 and 1.5 becomes 1500. The smallest limit
      // in the table is 0.05, so a duration never rounds down to zero.
      target = Millis{static_cast<std::int64_t>(std::llround(*n * 1000.0))};
      return Ok{};
    };
  };
  auto count = [](auto& target, double min, double max) {
    return [&target, min, max](const std::string& flag, const std::string& v) -> Result<Ok> {
      auto n = parse_number(flag, v, min, max);
      if (!n) return Err{n.error()};
      if (*n != std::floor(*n)) return Err{flag + " needs a whole number, got \"" + v + "\""};
      // The cast goes to the field's own type and happens after the range check, so the limits
      // given in the table must fit that type.
      target = static_cast<std::remove_reference_t<decltype(target)>>(*n);
      return Ok{};
    };
  };
  auto boolean = [](bool& target) {
    return [&target](const std::string& flag, const std::string& v) -> Result<Ok> {
      if (v == "true" || v == "yes" || v == "1") {
        target = true;
      } else if (v == "false" || v == "no" || v == "0") {
        target = false;
      } else {
        return Err{flag + " needs true or false, got \"" + v + "\""};
      }
      return Ok{};
    };
  };
  // Flags that take a value, with their limits. A setter receives the flag's name for its messages
  // and the raw text. The same table serves files and the command line, so a flag added here is
  // also a config key.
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
      {"--public-url",
       [&c](const std::string&, const std::string& v) -> Result<Ok> {
         auto url = parse_public_url(v);
         if (!url) return Err{url.error()};
         c.public_url = *url;
         return Ok{};
       }},
      {"--store",
       [&c, from_file, private_file](const std::string&, const std::string& v) -> Result<Ok> {
         auto a = parse_store_address(v);
         if (!a) return Err{a.error()};
         // Every user sees a command line (ps), and a file that others may read is no better.
         if (!a->password.empty() && !(from_file && private_file)) {
           return Err{from_file ? std::string("--store holds a password, so the file must not be readable by other "
                                              "users (chmod o-rwx), or use --store-password-file")
                                : std::string("--store: a password on the command line is visible to every user; "
                                              "use --store-password-file or a private --config file")};
         }
         // The assignment below replaces the whole store address, so the CA file is carried over
         // first. That way --store and --store-ca-file work in either order.
         a->ca_file = c.store.ca_file;
         c.store = *a;
         return Ok{};
       }},
      {"--trusted-proxies",
       [&c](const std::string& flag, const std::string& v) -> Result<Ok> {
         // The list is parsed in full before it replaces the old one, so a bad entry does not
         // leave half a list behind. A later --trusted-proxies replaces the earlier list instead
         // of adding to it.
         auto prefixes = parse_address_prefixes(v);
         if (!prefixes) return Err{flag + " " + prefixes.error().message};
         c.trusted_proxies = std::move(*prefixes);
         return Ok{};
       }},
      {"--store-ca-file",
       [&c](const std::string&, const std::string& v) -> Result<Ok> {
         c.store.ca_file = v;
         return Ok{};
       }},
      {"--store-password-file",
       [&c](const std::string&, const std::string& v) -> Result<Ok> {
         // Only the path is kept; the file is not opened while arguments are parsed.
         c.store_password_file = v;
         return Ok{};
       }},
      {"--cluster-secret-file",
       [&c](const std::string&, const std::string& v) -> Result<Ok> {
         c.cluster_secret_file = v;
         return Ok{};
       }},
      {"--store-timeout", seconds(c.store_timeout, 0.05, 60)},
      {"--legacy-nodes", boolean(c.legacy_nodes)},
      {"--max-connections", count(c.max_connections, 0, 10'000'000)},
      {"--max-connections-per-address", count(c.max_connections_per_address, 1, 10'000'000)},
      {"--max-sessions-per-address", count(c.max_sessions_per_address, 1, 500'000)},
      {"--session-creations-per-address", count(c.session_creations_per_address, 1, 10'000'000)},
      {"--session-creation-window", seconds(c.session_creation_window, 0.1, 86400)},
      {"--unpaired-resume-window", seconds(c.unpaired_resume_window, 0.05, 3600)},
      {"--trust-forwarded-for", boolean(c.trust_forwarded_for)},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A file's flags are each followed by where they came from.
    const std::string where = from_file ? args[++i] : "";
    // Parsing goes on after --help, so a bad flag later on the line is still reported as an error.
    if (!from_file && (a == "--help" || a == "-h")) {
      out.help = true;
      continue;
    }
    // The bare switch means true and takes no following argument; turning it off needs the
    // "=false" form, which goes through the table. In a file the value has to be written out.
    if (!from_file && a == "--trust-forwarded-for") {
      c.trust_forwarded_for = true;
      continue;
    }
    if (!from_file && a == "--legacy-nodes") {
      c.legacy_nodes = true;
      continue;
    }
    std::string flag = a, value;
    bool has_value = false;
    // Splits "--flag=value" at the first '='. Entries from a file always have this form, so they
    // never reach the branch that takes the next argument, which for them would be an origin.
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      flag = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (!from_file && flag == "--config") {
      // Steps over the file name as well; otherwise it would be looked up as an option. That the
      // name exists was checked by parse_relay_args.
      if (!has_value) ++i;  // read before the other flags
      continue;
    }
    auto it = with_value.find(flag);
    if (it == with_value.end()) {
      // Drops the leading dashes that config_file_args added, so the message shows the key as it
      // stands in the file.
      if (from_file) return Err{where + "unknown key \"" + flag.substr(2) + "\""};
      return Err{"unknown option \"" + a + "\" (see --help)"};
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Err{flag + " needs a value"};
      // The next argument is taken as it is, even if it looks like a flag: "--threads --listen"
      // fails with a complaint that "--listen" is not a number.
      value = args[++i];
    }
    // `where` is empty for the command line, so only errors from a file start with a file and
    // line.
    if (auto r = it->second(flag, value); !r) return Err{where + r.error().text()};
  }
  return Ok{};
}

}  // namespace

// Several --config files are applied in the order given, and a later one overrides an earlier one.
// Where a --config stands among the other flags makes no difference, since the flags are applied
// after every file.
Result<ParsedArgs> parse_relay_args(const std::vector<std::string>& args) {
  ParsedArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string path;
    if (args[i] == "--config") {
      if (i + 1 >= args.size()) return Err{"--config needs a value"};
      path = args[++i];
    } else if (args[i].rfind("--config=", 0) == 0) {
      path = args[i].substr(9);
    } else {
      // Other flags wait for the second pass below, which in turn skips --config.
      continue;
    }
    std::ifstream in(path);
    if (!in) return Err{"--config: cannot read \"" + path + "\""};
    std::stringstream text;
    text << in.rdbuf();
    auto file_args = config_file_args(text.str(), path);
    if (!file_args) return Err{file_args.error()};
    struct stat st {};
    // Only the permission bits for other users count: mode 0640 passes and 0644 does not. If stat
    // fails, the file is treated as not private, and a store password in it is refused.
    bool private_file = stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRWXO) == 0;
    if (auto r = apply_args(*file_args, true, private_file, out); !r) return Err{r.error()};
  }
  if (auto r = apply_args(args, false, false, out); !r) return Err{r.error()};
  // Compared only now because either value may come from a file or from the command line, in any
  // order. The smaller window wins without an error: with --resume-window 5 and 10 for the
  // unpaired one, both end up at 5 seconds.
  if (out.config.unpaired_resume_window > out.config.resume_window) {
    out.config.unpaired_resume_window = out.config.resume_window;
  }
  return out;
}

}  // namespace cuevane::relay
