// What the cuevane-dispatch tests share on any display: running the tool and reading its answer,
// Firefox ESR on a quiet private profile, and decks of coloured slides for LibreOffice Impress and
// Evince (checked by the screen's pixels).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui_fixture.h"

namespace cuevane::tools::testing {

using dispatch::x11::testing::ChildProcess;
using dispatch::x11::testing::TempDir;

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the tool with plain-word arguments (no shell quoting needed) and collects its streams;
// the tool's environment lacks the variables named in `unset`.
ToolRun run_tool(const std::vector<std::string>& args, const std::vector<std::string>& unset = {});

// The record of one target in a --list answer, or null.
nlohmann::json target_record(const ToolRun& list, const std::string& id);

// Firefox ESR showing `deck` on a private profile with a quiet first run.
class FirefoxEsr {
 public:
  explicit FirefoxEsr(const std::string& deck);
  pid_t pid() const { return process_.pid(); }

 private:
  TempDir profile_;
  ChildProcess process_;
};

// Three slides of different colours (red, green, blue), in LibreOffice's flat presentation format.
std::string write_colour_deck(const std::string& directory);
// Three PDF pages of the same colours.
std::string write_colour_pdf(const std::string& directory);

}  // namespace cuevane::tools::testing
