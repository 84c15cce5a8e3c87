#include "protocol/commands.h"

#include <gtest/gtest.h>

namespace cuevane::protocol {
namespace {

TEST(CommandWords, WordsATypistMayUseNameTheirCommand) {
  struct Case {
    const char* word;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"NEXT_SLIDE", "NEXT_SLIDE"},
      {"next slide", "NEXT_SLIDE"},
      {"Next-Slide", "NEXT_SLIDE"},
      {"n", "NEXT_SLIDE"},
      {"prev", "PREVIOUS_SLIDE"},
      {"PREVIOUS", "PREVIOUS_SLIDE"},
      {"x", "END_PRESENTATION"},
      {"end", "END_PRESENTATION"},
      {"S", "START_PRESENTATION"},
      {"start presentation", "START_PRESENTATION"},
      {"black", "TOGGLE_BLACK_SCREEN"},
      {"b", "TOGGLE_BLACK_SCREEN"},
      // The page's own check is no watch command.
      {"PING", std::nullopt},
      {"ping", std::nullopt},
      {"", std::nullopt},
      {"nextslide", std::nullopt},
      {" next", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(watch_command_from_word(c.word), c.token) << '"' << c.word << '"';
}

TEST(CommandWords, FrameCodesDependOnTheFrameVersion) {
  struct Case {
    const char* code;
    int version;
    const char* token;  // nullptr: no command
  };
  const Case cases[] = {
      {"N", 1, "NEXT_SLIDE"},
      {"P", 1, "PREVIOUS_SLIDE"},
      {"X", 1, "END_PRESENTATION"},
      {"N", 2, "NEXT_SLIDE"},
      {"S", 2, "START_PRESENTATION"},
      {"B", 2, "TOGGLE_BLACK_SCREEN"},
      {"S", 1, nullptr},
      {"B", 1, nullptr},
      {"n", 2, nullptr},
      {"", 2, nullptr},
      {"PING", 2, nullptr},
  };
  for (const Case& c : cases) {
    const Command* command = command_by_frame_code(c.code, c.version);
    if (c.token == nullptr) {
      EXPECT_EQ(command, nullptr) << c.code << " v" << c.version;
    } else {
      ASSERT_NE(command, nullptr) << c.code << " v" << c.version;
      EXPECT_EQ(command->token, c.token);
    }
  }
}

TEST(CommandWords, EveryCommandButPingComesFromAWatch) {
  for (const Command& command : kCommands) {
    EXPECT_EQ(is_watch_command(command.token), command.token != kPing) << command.token;
    EXPECT_EQ(command_by_token(command.token), &command);
  }
  EXPECT_FALSE(is_watch_command("next_slide"));
  EXPECT_EQ(command_by_token("NEXT SLIDE"), nullptr);
}

}  // namespace
}  // namespace cuevane::protocol
