/*
 * Pins the command vocabulary by running tables of inputs through its lookup functions: typed
 * words, the version rules, acknowledgement codes, command ids and frame codes. Near misses such
 * as a wrong case or a stray separator sit beside the accepted inputs, so loosening a rule fails a
 * row. The last test walks kCommands itself, so a command added there is checked without a new
 * row.
 */
#include "protocol/commands.h"

#include <gtest/gtest.h>

namespace cuevane::protocol {
namespace {

// Letter case and the choice of separator don't matter, so "Next-Slide" and "next slide" both give
// NEXT_SLIDE. The separator itself does: "nextslide", " next" and "next_" give nothing.
TEST(CommandWords, WordsATypistMayUseNameTheirCommand) {
  struct Case {
    const char* word;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"NEXT_SLIDE", "NEXT_SLIDE"},     {"next slide", "NEXT_SLIDE"},
      {"Next-Slide", "NEXT_SLIDE"},     {"n", "NEXT_SLIDE"},
      {"prev", "PREVIOUS_SLIDE"},       {"PREVIOUS", "PREVIOUS_SLIDE"},
      {"x", "END_PRESENTATION"},        {"end", "END_PRESENTATION"},
      {"S", "START_PRESENTATION"},      {"start presentation", "START_PRESENTATION"},
      {"black", "TOGGLE_BLACK_SCREEN"}, {"b", "TOGGLE_BLACK_SCREEN"},
      {"PING", std::nullopt},           {"", std::nullopt},
      {"nextslide", std::nullopt},      {" next", std::nullopt},
      {"next_", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watch_command_from_word(c.word), c.token) << '"' << c.word << '"';
    // Rows without a token are skipped here because the two lookups may differ on them, as they do
    // for PING below.
    if (c.token) {
      EXPECT_EQ(command_from_word(c.word), *c.token) << '"' << c.word << '"';
    }
  }
  // PING is a word of the tools, not of the watch.
  EXPECT_EQ(command_from_word("Ping"), kPing);
  EXPECT_EQ(watch_command_from_word("Ping"), std::nullopt);
}

TEST(CommandWords, VersionTwoCommandsTravelOnlyUnderVersionTwo) {
  struct Case {
    int version;
    const char* token;
    bool allowed;
  };
  // START_PRESENTATION is refused at 1 and allowed at 2, while version 3 still refuses
  // TOGGLE_BLACK_SCREEN: the newer commands need exactly 2, not 2 or above.
  const Case cases[] = {
      {1, "NEXT_SLIDE", true},
      {2, "NEXT_SLIDE", true},
      {3, "END_PRESENTATION", true},
      {1, "START_PRESENTATION", false},
      {2, "START_PRESENTATION", true},
      {3, "TOGGLE_BLACK_SCREEN", false},
      {2, "PING", false},
      {2, "next_slide", false},
      {2, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(command_allowed(c.version, c.token), c.allowed) << c.version << c.token;
}

TEST(CommandWords, AcknowledgementResultCodes) {
  struct Case {
    int version;
    const char* status;
    std::optional<std::string> error_code;
    const char* result;
  };
  // X needs version 2, the status failed and the exact code PRESENTATION_ENDED together. A failure
  // lacking the version or the code falls back to D.
  const Case cases[] = {
      {1, "executed", std::nullopt, "E"},
      {2, "executed", "PRESENTATION_ENDED", "E"},
      {2, "failed", "PRESENTATION_ENDED", "X"},
      {1, "failed", "PRESENTATION_ENDED", "D"},  // version 1 watches know no X
      {2, "failed", "presentation_ended", "D"},
      {2, "failed", std::nullopt, "D"},
      {2, "EXECUTED", std::nullopt, "D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ack_result_code(c.version, c.status, c.error_code), c.result) << c.version << c.status;
  }
}

TEST(CommandWords, CommandIds) {
  // The longest id here has 12 characters and passes; one more character fails below.
  for (const char* id : {"a", "abcdefghijkl", "7.2:x-9_Z"}) EXPECT_TRUE(valid_command_id(id)) << id;
  for (const char* id : {"", "abcdefghijklm", "a b", "a|b", "\xc3\xa9"}) EXPECT_FALSE(valid_command_id(id)) << id;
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
      // ASSERT, not EXPECT, because the next line dereferences the pointer.
      ASSERT_NE(command, nullptr) << c.code << " v" << c.version;
      EXPECT_EQ(command->token, c.token);
    }
  }
}

TEST(CommandWords, EveryCommandButPingComesFromAWatch) {
  for (const Command& command : kCommands) {
    EXPECT_EQ(is_watch_command(command.token), command.token != kPing) << command.token;
    // Compares addresses, so the lookup must return the entry inside kCommands and not a copy.
    EXPECT_EQ(command_by_token(command.token), &command);
  }
  EXPECT_FALSE(is_watch_command("next_slide"));
  EXPECT_EQ(command_by_token("NEXT SLIDE"), nullptr);
}

}  // namespace
}  // namespace cuevane::protocol
