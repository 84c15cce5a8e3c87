#include "common/json_line.h"

#include <gtest/gtest.h>

namespace cuevane {
namespace {

TEST(JsonLine, CompactOrderedAndTerminated) {
  nlohmann::ordered_json j;
  j["type"] = "error";
  j["message"] = "say \"hi\"";
  EXPECT_EQ(to_json_line(j), "{\"type\":\"error\",\"message\":\"say \\\"hi\\\"\"}\n");
}

TEST(JsonLine, InvalidUtf8IsReplacedNotThrown) {
  nlohmann::json j;
  j["message"] = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(to_json_line(j),
            "{\"message\":\"a\xEF\xBF\xBD"
            "b\"}\n");
}

TEST(JsonLine, ParseAcceptsOnlyObjects) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (auto c : {Case{"{\"a\":1}", true}, Case{"[1,2]", false}, Case{"7", false}, Case{"{", false}, Case{"", false}}) {
    EXPECT_EQ(parse_json_object(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(JsonLine, NestingIsBoundedOutsideStrings) {
  auto nested = [](std::size_t depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested(100000), false},
      {R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", true},
      {R"({"a":"\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_object(c.text).has_value(), c.ok) << c.text.substr(0, 50);
}

}  // namespace
}  // namespace cuevane
