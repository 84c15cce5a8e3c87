#include "common/result.h"

#include <gtest/gtest.h>

namespace cuevane {
namespace {

constexpr ErrorCode kBadDigit{"BAD_DIGIT"};

Result<int> parse_digit(char c) {
  if (c == ' ') return Err{"nothing to read"};
  if (c < '0' || c > '9') return Err{kBadDigit, "not a digit: " + std::string(1, c)};
  return c - '0';
}

TEST(Result, CarriesValueOrTypedError) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, kBadDigit);
  EXPECT_EQ(bad.error().message, "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, ErrorTextIsCodeAndSentenceOrTheSentenceAlone) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {{kBadDigit, "not a digit: x"}, "BAD_DIGIT: not a digit: x"},
      {{{}, "nothing to read"}, "nothing to read"},
      // A sentence that itself looks coded keeps its words; nothing is added or taken away.
      {{{}, "OTHER: kept as written"}, "OTHER: kept as written"},
      {{kBadDigit, ""}, "BAD_DIGIT: "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(Result, CodesCompareByNameNotByWhereTheyLive) {
  // A code spelt in another translation unit or built at run time is still the same code.
  const std::string spelt = "BAD_DIGIT";
  EXPECT_EQ(ErrorCode{spelt}, kBadDigit);
  EXPECT_NE(ErrorCode{"BAD_DIGITS"}, kBadDigit);
  EXPECT_NE(ErrorCode{}, kBadDigit);
  EXPECT_EQ(parse_digit(' ').error().code, ErrorCode{});
}

TEST(Result, PassesAnErrorOnUnchanged) {
  auto inner = parse_digit('q');
  auto outer = [&]() -> Result<std::string> { return Err{inner.error()}; }();
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error(), inner.error());
}

TEST(Result, StringValueIsNotMistakenForError) {
  // A string value and a codeless error hold the same characters; the side must follow the
  // constructor used.
  Result<std::string> value = std::string("fine");
  Result<std::string> error = Err{"fine"};
  EXPECT_TRUE(value.has_value());
  EXPECT_FALSE(error.has_value());
  EXPECT_FALSE(value == error);
}

}  // namespace
}  // namespace cuevane
