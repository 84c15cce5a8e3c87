// Command line of cuevane-dispatch:
//   cuevane-dispatch COMMAND [--target ID] [--black-screen true|false]
//   cuevane-dispatch --list
//   cuevane-dispatch --help
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace cuevane::tools {

struct DispatchArguments {
  enum class Mode { kDispatch, kList, kHelp };
  Mode mode = Mode::kDispatch;
  std::string command;                   // the token of a word the tools know, else as given; the engine judges it
  std::optional<std::string> target_id;  // as given; see resolve in main
  std::optional<bool> black_screen_active;
};

inline constexpr std::string_view kDispatchUsage =
    "Usage: cuevane-dispatch COMMAND [--target ID] [--black-screen true|false]\n"
    "   or: cuevane-dispatch --list\n"
    "Runs one presentation command through the dispatch engine, as the watch would.\n"
    "  COMMAND         START_PRESENTATION, NEXT_SLIDE, PREVIOUS_SLIDE, END_PRESENTATION,\n"
    "                  TOGGLE_BLACK_SCREEN or PING; also their labels (\"next slide\"), frame codes\n"
    "                  (N P X S B) or next, prev, start, end, black, in any case\n"
    "  --target ID     focused_window (default), automatic (chosen as the control page does), or\n"
    "                  a target of --list by its id or name, in any case\n"
    "  --black-screen  the black-screen state wanted after the command\n"
    "  --list          print the presentation targets as JSON\n"
    "On a desktop that asks before a program may type (GNOME and KDE on Wayland), a command brings up\n"
    "the desktop's remote control request and waits up to 60 s for your answer.\n"
    "Exit status: 0 done (result on stdout), 1 refused or failed (error on stderr), 2 usage error.\n";

// The arguments after the program name; the error is a one-line description of the misuse.
Result<DispatchArguments> parse_dispatch_arguments(const std::vector<std::string>& args);

}  // namespace cuevane::tools
