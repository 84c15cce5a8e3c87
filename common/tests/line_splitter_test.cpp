#include "common/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cuevane {
namespace {

using Lines = std::vector<std::string>;

struct Outcome {
  Lines lines;
  int overlong = 0;
};

// Feeds `chunks` one read each, then ends the stream.
Outcome split(const std::vector<std::string>& chunks, std::size_t max_line, BlankLines blank = BlankLines::skip) {
  Outcome out;
  LineSplitter splitter{max_line, [&](std::string_view l) { out.lines.emplace_back(l); }, [&] { ++out.overlong; },
                        blank};
  for (const auto& chunk : chunks) splitter.feed(chunk);
  splitter.finish();
  return out;
}

TEST(LineSplitter, SplitsLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    BlankLines blank;
    Lines lines;
  };
  const Case cases[] = {
      {"one read, two lines", {"one\ntwo\n"}, BlankLines::skip, {"one", "two"}},
      {"across reads", {"sp", "lit ac", "ross\nne", "xt\n"}, BlankLines::skip, {"split across", "next"}},
      {"only the last carriage return goes", {"crlf\r\n", "two\r\r\n"}, BlankLines::skip, {"crlf", "two\r"}},
      {"a last line without line feed", {"a\nlast"}, BlankLines::skip, {"a", "last"}},
      {"blank lines skipped", {"\n \t \n\r\n\v\f\nreal\n"}, BlankLines::skip, {"real"}},
      {"spaces kept", {"  padded  \n"}, BlankLines::skip, {"  padded  "}},
      {"blank lines delivered", {"\n \r\nx\n"}, BlankLines::deliver, {"", " ", "x"}},
      {"nothing", {}, BlankLines::deliver, {}},
  };
  for (const auto& c : cases) {
    const Outcome out = split(c.chunks, 16, c.blank);
    EXPECT_EQ(out.lines, c.lines) << c.name;
    EXPECT_EQ(out.overlong, 0) << c.name;
  }
}

TEST(LineSplitter, AnOverlongLineIsReportedOnceAndDiscardedAndTheNextLineArrives) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
    int overlong;
  };
  const std::string limit(8, 'x');
  const Case cases[] = {
      {"exactly the limit is a line", {limit + "\n"}, {limit}, 0},
      {"the carriage return counts", {limit + "\r\n"}, {}, 1},
      {"one byte over", {limit + "y\nok\n"}, {"ok"}, 1},
      {"over the limit across many reads", {"xxxxx", "xxxxx", std::string(100, 'x'), "x\nok\n"}, {"ok"}, 1},
      {"two long lines are two reports", {limit + "y\n" + limit + "y\nok"}, {"ok"}, 2},
      {"a long last line without line feed", {"ok\n" + limit + "yyy"}, {"ok"}, 1},
  };
  for (const auto& c : cases) {
    const Outcome out = split(c.chunks, 8);
    EXPECT_EQ(out.lines, c.lines) << c.name;
    EXPECT_EQ(out.overlong, c.overlong) << c.name;
  }
}

}  // namespace
}  // namespace cuevane
