#include "arguments.h"

#include "protocol/commands.h"

namespace cuevane::tools {
namespace {

// Splits "--name=value" into its two halves; "--name" alone has no inline value.
std::pair<std::string, std::optional<std::string>> split_option(const std::string& arg) {
  auto equals = arg.find('=');
  if (equals == std::string::npos) return {arg, std::nullopt};
  return {arg.substr(0, equals), arg.substr(equals + 1)};
}

}  // namespace

Result<DispatchArguments> parse_dispatch_arguments(const std::vector<std::string>& args) {
  DispatchArguments parsed;
  bool list = false;
  std::optional<std::string> command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.mode = DispatchArguments::Mode::kHelp;
      return parsed;
    }
    if (arg.size() < 2 || arg.rfind("--", 0) != 0) {
      if (!arg.empty() && arg[0] == '-') return Err("unknown option '" + arg + "'");
      if (command) return Err("unexpected argument '" + arg + "' (one COMMAND only)");
      command = arg;
      continue;
    }
    auto [name, inline_value] = split_option(arg);
    if (name == "--list") {
      if (inline_value) return Err("--list takes no value");
      list = true;
      continue;
    }
    if (name != "--target" && name != "--black-screen") return Err("unknown option '" + arg + "'");
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Err(name + " needs a value");
    }
    if (name == "--target") {
      if (parsed.target_id) return Err("--target given twice");
      parsed.target_id = value;
    } else {
      if (parsed.black_screen_active) return Err("--black-screen given twice");
      if (value != "true" && value != "false") return Err("--black-screen takes true or false, not '" + value + "'");
      parsed.black_screen_active = value == "true";
    }
  }
  if (list) {
    if (command || parsed.target_id || parsed.black_screen_active) return Err("--list takes no other arguments");
    parsed.mode = DispatchArguments::Mode::kList;
    return parsed;
  }
  if (!command) return Err("missing COMMAND");
  // The words cuevane-watch takes mean the same here; anything else goes to the engine as typed,
  // so its own refusal reaches the user.
  if (std::optional<std::string_view> token = protocol::command_from_word(*command)) {
    parsed.command = *token;
  } else {
    parsed.command = *command;
  }
  return parsed;
}

}  // namespace cuevane::tools
