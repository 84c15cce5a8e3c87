/*
 * Checks how a stream of text pieces is cut into lines, with both callbacks recording into one
 * struct.
 */
#include "hub/src/line_splitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace cuevane::hub {
namespace {

struct Collected {
  std::vector<std::string> lines;
  int overlong = 0;
  // The callbacks capture this, so a Collected must stay where it was built.
  LineSplitter splitter{16, [this](std::string_view l) { lines.emplace_back(l); }, [this] { ++overlong; }};
};

TEST(LineSplitter, SplitsAcrossReadsAndDropsTerminatorsAndBlankLines) {
  Collected c;
  c.splitter.feed("ab");
  c.splitter.feed("c\r\n\n  \t\r\nd\ne");
  // No newline follows "e f", so it takes finish() to deliver that last line.
  c.splitter.feed(" f");
  c.splitter.finish();
  EXPECT_EQ(c.lines, (std::vector<std::string>{"abc", "d", "e f"}));
  EXPECT_EQ(c.overlong, 0);
}

TEST(LineSplitter, AnOverlongLineIsReportedOnceAndTheNextLineStillArrives) {
  Collected c;
  c.splitter.feed(std::string(10, 'x'));
  c.splitter.feed(std::string(10, 'x'));
  c.splitter.feed(std::string(100, 'x'));
  c.splitter.feed("x\nok\n");
  EXPECT_EQ(c.overlong, 1);
  EXPECT_EQ(c.lines, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace cuevane::hub
