// The watch simulator's command line: parsing and the words it accepts for commands.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "protocol/relay.h"

namespace cuevane::watch {

struct WatchOptions {
  std::string relay_url = "http://127.0.0.1:8787";
  std::string token_file;  // empty: the default under the user's state folder
  std::string token;       // --token overrides the file
  bool json = false;
  int protocol_version = 2;
  std::chrono::milliseconds timeout{15000};
  std::string action;  // pair, send, leave, interactive
  std::vector<std::string> operands;
  bool help = false;
};

Result<WatchOptions> parse_watch_args(const std::vector<std::string>& args);
std::string watch_usage();

// A presentation command from what a person types: the full name or its label, its frame code (N,
// P, X, S, B) or a short word (next, prev, start, end, black), case-insensitive.
std::optional<std::string> command_from_word(const std::string& word);

// Runs the parsed command line; returns the exit status.
int run_watch(const WatchOptions& options);

}  // namespace cuevane::watch
