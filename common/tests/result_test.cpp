#include "common/result.h"

#include <gtest/gtest.h>

namespace cuevane {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Err{"not a digit: " + std::string(1, c)};
  return c - '0';
}

TEST(Result, CarriesValueOrErrorText) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, StringValueIsNotMistakenForError) {
  // Both sides are strings underneath; the side must follow the constructor used.
  Result<std::string> value = std::string("fine");
  Result<std::string> error = Err{"fine"};
  EXPECT_TRUE(value.has_value());
  EXPECT_FALSE(error.has_value());
  EXPECT_FALSE(value == error);
}

}  // namespace
}  // namespace cuevane
