#include "arguments.h"

#include <gtest/gtest.h>

#include "protocol/commands.h"

namespace cuevane::tools {
namespace {

using Mode = DispatchArguments::Mode;

struct Accepted {
  std::vector<std::string> args;
  Mode mode;
  std::string command;
  std::optional<std::string> target_id;
  std::optional<bool> black_screen;
};

// A command added to the shared vocabulary is named in the help too.
TEST(DispatchArguments, UsageNamesEveryCommand) {
  for (const protocol::Command& command : protocol::kCommands) {
    EXPECT_NE(kDispatchUsage.find(command.token), std::string_view::npos) << command.token;
  }
}

TEST(DispatchArguments, AcceptsTheDocumentedForms) {
  const Accepted cases[] = {
      {{"NEXT_SLIDE"}, Mode::kDispatch, "NEXT_SLIDE", std::nullopt, std::nullopt},
      {{"NEXT_SLIDE", "--target", "firefox"}, Mode::kDispatch, "NEXT_SLIDE", "firefox", std::nullopt},
      {{"--target=chrome", "START_PRESENTATION"}, Mode::kDispatch, "START_PRESENTATION", "chrome", std::nullopt},
      {{"TOGGLE_BLACK_SCREEN", "--black-screen", "true"}, Mode::kDispatch, "TOGGLE_BLACK_SCREEN", std::nullopt, true},
      {{"NEXT_SLIDE", "--black-screen=false", "--target", "safari"}, Mode::kDispatch, "NEXT_SLIDE", "safari", false},
      // The words cuevane-watch takes; targets are resolved later, against the catalogue.
      {{"next_slide", "--target", "automatic"}, Mode::kDispatch, "NEXT_SLIDE", "automatic", std::nullopt},
      {{"next slide"}, Mode::kDispatch, "NEXT_SLIDE", std::nullopt, std::nullopt},
      {{"Toggle Black Screen"}, Mode::kDispatch, "TOGGLE_BLACK_SCREEN", std::nullopt, std::nullopt},
      {{"prev"}, Mode::kDispatch, "PREVIOUS_SLIDE", std::nullopt, std::nullopt},
      {{"X"}, Mode::kDispatch, "END_PRESENTATION", std::nullopt, std::nullopt},
      {{"start"}, Mode::kDispatch, "START_PRESENTATION", std::nullopt, std::nullopt},
      {{"ping"}, Mode::kDispatch, "PING", std::nullopt, std::nullopt},
      // Anything else reaches the engine as typed, so its own refusal names it.
      {{"next_slid"}, Mode::kDispatch, "next_slid", std::nullopt, std::nullopt},
      {{"pings"}, Mode::kDispatch, "pings", std::nullopt, std::nullopt},
      {{"PING", "--target", ""}, Mode::kDispatch, "PING", "", std::nullopt},
      {{"--list"}, Mode::kList, "", std::nullopt, std::nullopt},
      {{"--help"}, Mode::kHelp, "", std::nullopt, std::nullopt},
      {{"NEXT_SLIDE", "-h", "--bogus"}, Mode::kHelp, "", std::nullopt, std::nullopt},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse_dispatch_arguments(c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->mode, c.mode);
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->target_id, c.target_id);
    EXPECT_EQ(parsed->black_screen_active, c.black_screen);
  }
}

TEST(DispatchArguments, RejectsMisuseWithAClearReason) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "missing COMMAND"},
      {{"--target", "chrome"}, "missing COMMAND"},
      {{"NEXT_SLIDE", "--target"}, "--target needs a value"},
      {{"NEXT_SLIDE", "--black-screen", "yes"}, "--black-screen takes true or false, not 'yes'"},
      {{"NEXT_SLIDE", "--black-screen=TRUE"}, "--black-screen takes true or false, not 'TRUE'"},
      {{"NEXT_SLIDE", "--target", "a", "--target", "b"}, "--target given twice"},
      {{"NEXT_SLIDE", "PREVIOUS_SLIDE"}, "unexpected argument 'PREVIOUS_SLIDE' (one COMMAND only)"},
      {{"NEXT_SLIDE", "--force"}, "unknown option '--force'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--list", "NEXT_SLIDE"}, "--list takes no other arguments"},
      {{"--list", "--target", "chrome"}, "--list takes no other arguments"},
      {{"--list=yes"}, "--list takes no value"},
  };
  for (const auto& [args, reason] : cases) {
    auto parsed = parse_dispatch_arguments(args);
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(parsed.error().text(), reason);
  }
}

}  // namespace
}  // namespace cuevane::tools
