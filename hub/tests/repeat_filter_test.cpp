#include "hub/src/repeat_filter.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace cuevane::hub {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct RepeatFilterFixture : ::testing::Test {
  testing::ManualLoop loop;
  Strings written;
  RepeatFilter filter{loop, 10s, 2, [this](std::string_view line) { written.emplace_back(line); }};
  Strings take() { return std::exchange(written, {}); }
};

TEST_F(RepeatFilterFixture, EachTextOncePerWindowWithItsRepeatsCountedAtTheEnd) {
  for (const char* line : {"bad line", "bad line", "other", "bad line", "bad line"}) filter.write(line);
  EXPECT_EQ(take(), (Strings{"bad line", "other"}));
  loop.advance(9999ms);
  EXPECT_TRUE(take().empty());
  loop.advance(1ms);
  EXPECT_EQ(take(), Strings{"bad line (repeated 3 more times)"});
  // A new window: the text is shown again, once.
  filter.write("bad line");
  filter.write("bad line");
  EXPECT_EQ(take(), Strings{"bad line"});
  filter.flush();  // at exit nothing counted is lost
  EXPECT_EQ(take(), Strings{"bad line (repeated 1 more time)"});
  loop.advance(20s);
  EXPECT_TRUE(take().empty());
}

TEST_F(RepeatFilterFixture, EverDifferentTextsAreBoundedPerWindow) {
  for (int i = 0; i < 1000; ++i) filter.write("unknown type " + std::to_string(i));
  filter.write("unknown type 0");
  EXPECT_EQ(take(), (Strings{"unknown type 0", "unknown type 1"}));
  loop.advance(10s);
  EXPECT_EQ(take(), (Strings{"unknown type 0 (repeated 1 more time)", "998 more messages of other kinds left out."}));
}

}  // namespace
}  // namespace cuevane::hub
