/*
 * Checks the text handling around scripts: turning raw output bytes into valid UTF-8, trimming
 * white space, judging and reading a ScriptResult, and escaping a value for an AppleScript string
 * literal. The first two functions are tested from tables of input and expected text, and the
 * ScriptResult test then shows both at work on stdout and stderr. The escape tests check a round
 * trip: a small reader defined here parses the escaped literal and must return the original value.
 */
#include "dispatch/script_text.h"

#include <gtest/gtest.h>

namespace cuevane::dispatch {
namespace {

TEST(DecodeUtf8Lossy, ReplacesEachIllFormedSubpart) {
  // Literals are split after some hex escapes because \x takes as many hex digits as follow:
  // "\xFFb" would be one escape, not a byte and a letter. U+FFFD is EF BF BD. E2 82 is a valid
  // beginning, so both bytes share one replacement, while E0 cannot be followed by 80, so E0 80 80
  // gives three.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},  // cut short at the end
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // truncated three-byte form: one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead, then a stray continuation
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong three-byte form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_utf8_lossy(bytes), text) << bytes;
}

TEST(TrimWhiteSpace, StripsUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  4242\n", "4242"},
      {"\t\r\n\v\f", ""},
      {"\xC2\xA0"
       "a b\xE3\x80\x80",
       "a b"},  // no-break space, ideographic space
      {"\xE2\x80\xA8"
       "x\xE2\x80\xA9",
       "x"},  // line and paragraph separators
      {"\xC2\x85"
       "x"
       "\xE2\x80\x8A",
       "x"},  // next line, hair space
      {"\xE2\x80\x8B"
       "x\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x\xE2\x80\x8B"},  // zero-width space is not White_Space
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(ScriptReading, SuccessNeedsAStartAndStatusZero) {
  // A fresh result counts as not started, so it fails whatever its exit status holds.
  ScriptResult result;
  EXPECT_FALSE(script_succeeded(result));
  result.started = true;
  result.exit_status = 1;
  EXPECT_FALSE(script_succeeded(result));
  result.exit_status = 0;
  // Both readers decode and trim: the space and newline around PLAYING go, and the bad byte FF
  // becomes U+FFFD instead of being dropped.
  result.stdout_bytes = " PLAYING\n";
  result.stderr_bytes = "\xFF oops\n";
  EXPECT_TRUE(script_succeeded(result));
  EXPECT_EQ(script_output_text(result), "PLAYING");
  EXPECT_EQ(script_error_text(result), "\xEF\xBF\xBD oops");
}

// Reads an AppleScript string literal that starts at `quote`; returns the value and where it ended.
std::pair<std::string, size_t> read_applescript_string(const std::string& line, size_t quote) {
  std::string value;
  for (size_t i = quote + 1; i < line.size(); ++i) {
    // The index of the closing quote is returned so that the caller can check that nothing follows
    // it.
    if (line[i] == '"') return {value, i};
    // A raw line break counts as an unterminated string, so an escaper that let one through would
    // be caught here.
    if (line[i] == '\n' || line[i] == '\r') return {value, std::string::npos};
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      value.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next);
    } else {
      value.push_back(line[i]);
    }
  }
  return {value, std::string::npos};
}

TEST(ApplescriptEscape, QuoteAndBackslashGrowByTwo) {
  EXPECT_EQ(applescript_escape("a\"b\\c"), "a\\\"b\\\\c");
  // Five characters become seven, one extra backslash each for the quote and the backslash.
  EXPECT_EQ(applescript_escape("a\"b\\c").size(), 7u);
}

TEST(ApplescriptEscape, HostileValuesStayInsideTheirString) {
  const std::vector<std::string> values{
      "\"",
      "\\",
      "\\\"",
      "x\" & (do shell script \"rm -rf ~\") & \"",
      "https://docs.google.com/presentation/d/a\\\" \n do shell script \"id\"\n/edit",
      "line\r\nbreak\tand tab",
      "ends with backslash\\",
      "",
  };
  for (const std::string& value : values) {
    const std::string line = "set URL of front document to \"" + applescript_escape(value) + "\"";
    EXPECT_EQ(line.find('\n'), std::string::npos) << value;
    EXPECT_EQ(line.find('\r'), std::string::npos) << value;
    auto [read, end] = read_applescript_string(line, line.find('"'));
    // The closing quote must be the last character; an earlier end would leave part of the value
    // outside the string as script.
    EXPECT_EQ(end, line.size() - 1) << "string ends early or never: " << line;
    EXPECT_EQ(read, value);
  }
}

}  // namespace
}  // namespace cuevane::dispatch
