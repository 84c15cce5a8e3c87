#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace cuevane {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "Next slide", true},
      {"two, three and four bytes", "ü € 😀", true},
      {"highest code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation byte", "\x80", false},
      {"cut-off sequence at the end", "ok \xE2\x82", false},
      {"lead byte followed by ascii", "\xC3(", false},
      {"overlong slash (C0 AF)", "\xC0\xAF", false},
      {"overlong three-byte form", "\xE0\x80\xAF", false},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"FE and FF bytes", "\xFF\xFE", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  const std::string text = "a\xC3\xBC\xE2\x82\xAC";  // a ü €
  EXPECT_EQ(utf8_prefix(text, 10), text);
  EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xBC");
  EXPECT_EQ(utf8_prefix(text, 2), "a");
  EXPECT_EQ(utf8_prefix(text, 5), "a\xC3\xBC");
  EXPECT_EQ(utf8_prefix(text, 0), "");
}

}  // namespace
}  // namespace cuevane
