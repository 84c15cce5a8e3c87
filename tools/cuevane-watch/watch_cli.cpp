/*
 * Turns a command line into requests to a relay and prints each answer as text or as one JSON
 * object. parse_watch_args checks everything that can be checked without the network, and
 * run_watch relies on that when it picks the action. Pairing stores a token in a file; the other
 * actions read it back unless one was given as an option, and leaving deletes it. Answers go
 * through Printer to standard output, while prompts and local file errors go to standard error, so
 * scripts can parse the output.
 */
#include "tools/cuevane-watch/watch_cli.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/random_id.h"
#include "protocol/commands.h"
#include "relay/client/relay_clients.h"

namespace cuevane::watch {
namespace {

namespace fs = std::filesystem;
using relay::HttpReply;
using ojson = nlohmann::ordered_json;

// These values are the exit statuses promised in the help text, so scripts depend on the numbers.
enum Exit { kOk = 0, kRefused = 1, kUsage = 2, kNetwork = 3 };

std::string default_token_file() {
  // An empty variable counts as unset. With no XDG_STATE_HOME and HOME=/home/u the result is
  // /home/u/.local/state/cuevane/watch-token; the temporary directory is the last resort.
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = (state != nullptr && *state != '\0') ? fs::path(state)
                  : (home != nullptr && *home != '\0') ? fs::path(home) / ".local" / "state"
                                                       : fs::temp_directory_path();
  return (base / "cuevane" / "watch-token").string();
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can give for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Command ids only need to be unique among one watch's unanswered commands; 9 characters leave
// room under the 12 a frame carries.
std::string new_command_id() { return "w" + random_hex_id(4); }

class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  void line(const ojson& j, const std::string& human) const {
    if (json_) {
      // Compact output keeps the object on one line, and invalid UTF-8 is replaced because dump
      // would otherwise throw on it. The flush lets a reader on a pipe see each answer as it
      // happens.
      std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
    } else {
      std::cout << human << "\n" << std::flush;
    }
  }

  // A relay answer other than success, or a network failure; returns the exit status.
  int failure(const Result<HttpReply>& r) const {
    // Without any HTTP reply the status is reported as 0, which sets a network failure apart from
    // a refusal by the relay.
    if (!r) {
      line(ojson{{"type", "error"}, {"httpStatus", 0}, {"error", "network"}, {"message", r.error().text()}},
           "error: " + r.error().text());
      return kNetwork;
    }
    // A body that is not a JSON object, such as an HTML error page, leaves the code empty and is
    // passed on whole as the message.
    std::string code = r->body.is_object() ? r->body.value("error", "") : "";
    std::string message = r->body.is_object() ? r->body.value("message", "") : r->raw_body;
    ojson j{{"type", "error"}, {"httpStatus", r->status}, {"error", code}, {"message", message}};
    if (r->body.is_object() && r->body.contains("retryAfterSeconds"))
      j["retryAfterSeconds"] = r->body["retryAfterSeconds"];
    line(j, "error " + std::to_string(r->status) + " " + code + ": " + message);
    return kRefused;
  }

 private:
  bool json_;
};

Result<std::string> read_token(const WatchOptions& o) {
  // A token given as an option wins over the file. From the file only the first line is used, and
  // an empty one counts as no token.
  if (!o.token.empty()) return o.token;
  std::string path = o.token_file.empty() ? default_token_file() : o.token_file;
  std::ifstream in(path);
  std::string token;
  if (!in || !std::getline(in, token) || token.empty()) {
    return Err{"no watch token in " + path + "; pair first (cuevane-watch pair CODE)"};
  }
  return token;
}

// The token is a secret: written with owner-only permissions, never printed.
Result<Ok> write_token(const WatchOptions& o, const std::string& token) {
  std::string path = o.token_file.empty() ? default_token_file() : o.token_file;
  std::error_code ec;
  // The error code is not looked at here, because a directory that could not be created makes the
  // open below fail.
  fs::create_directories(fs::path(path).parent_path(), ec);
  // The token goes to a temporary name in the same directory and is then renamed, so a reader
  // finds either the old token or the complete new one.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err{"cannot write " + tmp};
  std::string line = token + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // close comes first in the expression so that it runs even after a failed write; the other order
  // would skip it and leak the descriptor.
  ok = (::close(fd) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) return Err{"cannot write " + path};
  return Ok{};
}

void forget_token(const WatchOptions& o) {
  // With a token from the command line the file was not used and may belong to another session, so
  // it is kept.
  if (!o.token.empty()) return;
  std::error_code ec;
  fs::remove(o.token_file.empty() ? default_token_file() : o.token_file, ec);
}

int do_pair(relay::WatchClient& client, const WatchOptions& o, const Printer& out) {
  auto r = client.pair(o.operands[0]);
  if (!r || r->status != 200) return out.failure(r);
  std::string token = r->body.value("watchToken", "");
  // The token is stored before "paired" is printed, so whoever reads that line can already use the
  // file. If storing fails the exit status is 1, although the relay has accepted the pairing.
  if (auto w = write_token(o, token); !w) {
    std::cerr << "cuevane-watch: " << w.error() << "\n";
    return kRefused;
  }
  out.line(ojson{{"type", "paired"},
                 {"sessionId", r->body.value("sessionId", "")},
                 {"expiresAt", r->body.value("expiresAt", std::int64_t{0})}},
           "paired");
  return kOk;
}

int do_send(relay::WatchClient& client, const WatchOptions& o, const std::string& token, const std::string& word,
            const Printer& out) {
  auto command = command_from_word(word);
  // Interactive words arrive here unchecked, and for send the argument check did not consider the
  // protocol version, so both tests are needed.
  if (!command || !relay::command_allowed(o.protocol_version, *command)) {
    out.line(ojson{{"type", "error"},
                   {"httpStatus", 0},
                   {"error", relay::error_code::kUnknownCommand},
                   {"message", "not a command of protocol " + std::to_string(o.protocol_version) + ": " + word}},
             "error: not a command of protocol " + std::to_string(o.protocol_version) + ": " + word);
    return kUsage;
  }
  relay::WatchCommand c{o.protocol_version, new_command_id(), *command};
  auto r = client.send(token, c);
  // Status 200 covers every acknowledged command, even one the desktop reports as failed; the
  // outcome is in the body.
  if (!r || r->status != 200) return out.failure(r);
  const auto& b = r->body;
  ojson j{{"type", "ack"},
          {"httpStatus", 200},
          {"commandId", b.value("commandId", "")},
          {"command", c.command},
          {"status", b.value("status", "")},
          {"result", b.value("result", "")}};
  // Status failed, result X and errorCode PRESENTATION_ENDED for START_PRESENTATION print as
  // "failed (X) START_PRESENTATION PRESENTATION_ENDED", followed by a message if there is one.
  std::string human = b.value("status", "") + " (" + b.value("result", "") + ") " + c.command;
  if (b.contains("errorCode")) {
    j["errorCode"] = b.value("errorCode", "");
    human += " " + b.value("errorCode", "");
  }
  if (b.contains("message")) {
    j["message"] = b.value("message", "");
    human += ": " + b.value("message", "");
  }
  out.line(j, human);
  return kOk;
}

int do_leave(relay::WatchClient& client, const WatchOptions& o, const std::string& token, const Printer& out) {
  auto r = client.leave(token);
  // A refusal or network failure returns before the token is forgotten, so leaving can be tried
  // again.
  if (!r || r->status != 200) return out.failure(r);
  forget_token(o);
  out.line(ojson{{"type", "left"}}, "left");
  return kOk;
}

int do_interactive(relay::WatchClient& client, const WatchOptions& o, const std::string& token, const Printer& out) {
  bool tty = ::isatty(STDIN_FILENO) != 0;
  if (tty) std::cerr << "Commands: next, prev, start, end, black (or N P S X B, or full names); leave; quit\n";
  int last = kOk;
  std::string line;
  // The comma operator discards the prompt's result, so only getline decides whether the loop goes
  // on. The prompt appears only on a terminal.
  while ((tty && std::cerr << "> " << std::flush), std::getline(std::cin, line)) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    // Trims both ends: for "  next \r" first is 2 and the last kept index is 5, so 4 characters
    // remain. The \r accepts input with Windows line ends.
    std::string word = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    std::string w = lower(word);
    // Quitting sends nothing to the relay and keeps the token, so a later run can carry on with
    // the session.
    if (w == "quit" || w == "exit") break;
    if (w == "leave") return do_leave(client, o, token, out);
    // The word is passed as typed so that an error can quote it. A failure does not end the loop,
    // and the next command overwrites its status.
    last = do_send(client, o, token, word, out);
  }
  // Only the last command sets the exit status, and an unknown word there counts as success, since
  // it was already reported.
  return last == kUsage ? kOk : last;
}

Result<double> number(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // The end pointer must reach the end of the text, so "2s" is rejected, as are 0, negative
  // numbers, "inf" and "nan".
  if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(d) || d <= 0) {
    return Err{flag + " needs a positive number, got \"" + v + "\""};
  }
  return d;
}

}  // namespace

std::string watch_usage() {
  return R"(Usage: cuevane-watch [options] ACTION
Plays a watch against a Cuevane relay.

Actions:
  pair CODE        pair with the desktop's pairing code; keeps the watch token in the token file
  send COMMAND     send one command and print its acknowledgement
  interactive      read commands from standard input, one per line, printing each acknowledgement;
                   "leave" leaves the session, "quit" or end of input stops
  leave            leave the session and forget the token

Commands: NEXT_SLIDE PREVIOUS_SLIDE END_PRESENTATION START_PRESENTATION TOGGLE_BLACK_SCREEN,
or their frame codes N P X S B, or next prev end start black.

Options:
  --relay URL        relay address (default http://127.0.0.1:8787, or $CUEVANE_RELAY_URL)
  --token-file PATH  where the watch token is kept (default $XDG_STATE_HOME/cuevane/watch-token)
  --token TOKEN      use this token instead of the file
  --protocol 1|2     protocol version of the commands (default 2; 1 knows only N, P, X)
  --timeout S        how long to wait for the relay (default 15)
  --json             one JSON object per line on standard output, for scripts and tests
  --help             show this text

Exit status: 0 answered, 1 the relay refused or timed out, 2 usage error, 3 relay unreachable.
)";
}

std::optional<std::string> command_from_word(const std::string& word) {
  return protocol::watch_command_from_word(word);
}

Result<WatchOptions> parse_watch_args(const std::vector<std::string>& args) {
  WatchOptions o;
  // The environment is read before the options so that --relay can override it.
  if (const char* env = std::getenv("CUEVANE_RELAY_URL"); env != nullptr && *env != '\0') o.relay_url = env;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const std::string& flag) -> Result<std::string> {
      if (i + 1 >= args.size()) return Err{flag + " needs a value"};
      // Advancing the captured index makes the loop skip the value. The next argument is taken
      // whatever it looks like, so "--token --json" sets the token to "--json".
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--relay" || a == "--token-file" || a == "--token" || a == "--protocol" || a == "--timeout") {
      auto v = value(a);
      if (!v) return Err{v.error()};
      if (a == "--relay") o.relay_url = *v;
      if (a == "--token-file") o.token_file = *v;
      if (a == "--token") o.token = *v;
      if (a == "--protocol") {
        if (*v != "1" && *v != "2") return Err{"--protocol needs 1 or 2"};
        o.protocol_version = *v == "1" ? 1 : 2;
      }
      if (a == "--timeout") {
        auto n = number(a, *v);
        if (!n) return Err{n.error()};
        // Fractions are allowed and cut to whole milliseconds: 2.5 becomes 2500.
        o.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(*n * 1000));
      }
    } else if (a.rfind("--", 0) == 0) {
      return Err{"unknown option \"" + a + "\" (see --help)"};
    } else {
      rest.push_back(a);
    }
  }
  // Help skips the checks on action and address, but a bad option anywhere on the line has already
  // been reported by now.
  if (o.help) return o;
  if (rest.empty()) return Err{"missing action: pair, send, interactive or leave (see --help)"};
  o.action = rest[0];
  o.operands.assign(rest.begin() + 1, rest.end());
  std::size_t want = (o.action == "pair" || o.action == "send") ? 1 : 0;
  if (o.action != "pair" && o.action != "send" && o.action != "leave" && o.action != "interactive") {
    return Err{"unknown action \"" + o.action + "\" (see --help)"};
  }
  if (o.operands.size() != want) {
    return Err{o.action + (want == 1 ? " needs exactly one argument" : " takes no argument")};
  }
  if (o.action == "send" && !command_from_word(o.operands[0])) {
    return Err{"unknown command \"" + o.operands[0] + "\" (see --help)"};
  }
  // Checked here so that run_watch can use the parsed address without testing it again.
  if (auto addr = relay::parse_relay_address(o.relay_url); !addr) return Err{"--relay: " + addr.error().text()};
  return o;
}

// Expects options that parse_watch_args accepted and that do not ask for help: the address and the
// operand are used unchecked.
int run_watch(const WatchOptions& o) {
  Printer out(o.json);
  auto address = relay::parse_relay_address(o.relay_url);
  relay::WatchClient client(*address, o.timeout);
  // Pairing comes before the token is read, because it is the action that creates one.
  if (o.action == "pair") return do_pair(client, o, out);
  auto token = read_token(o);
  if (!token) {
    std::cerr << "cuevane-watch: " << token.error() << "\n";
    return kUsage;
  }
  if (o.action == "send") return do_send(client, o, *token, o.operands[0], out);
  if (o.action == "leave") return do_leave(client, o, *token, out);
  return do_interactive(client, o, *token, out);
}

}  // namespace cuevane::watch
