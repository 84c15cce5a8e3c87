#include "host/sidecar/line_relay.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace cuevane::host {
namespace {

// Feeds `chunks` through a pipe, one write each, and returns what the relay delivered.
std::vector<std::string> relay(const std::vector<std::string>& chunks) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (const auto& chunk : chunks) (void)!::write(fds[1], chunk.data(), chunk.size());
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  relay_lines(fds[0], [&](std::string_view line) { lines.emplace_back(line); });
  writer.join();
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineRelay, SplitsTrimsAndSkipsBlankLines) {
  EXPECT_EQ(relay({"one\ntwo\n"}), (Lines{"one", "two"}));
  EXPECT_EQ(relay({"crlf\r\n"}), (Lines{"crlf"}));
  EXPECT_EQ(relay({"\n \t \n\r\nreal\n"}), (Lines{"real"}));
  EXPECT_EQ(relay({"  leading and trailing  \n"}), (Lines{"  leading and trailing  "}));
  EXPECT_EQ(relay({"only one \r is removed\r\r\n"}), (Lines{"only one \r is removed\r"}));
  EXPECT_EQ(relay({"last without line feed"}), (Lines{"last without line feed"}));
  EXPECT_EQ(relay({"sp", "lit ac", "ross writes\nnext", "\n"}), (Lines{"split across writes", "next"}));
  EXPECT_EQ(relay({}), Lines{});
}

TEST(LineRelay, LongLinesCrossTheBuffer) {
  std::string long_line(20000, 'x');
  EXPECT_EQ(relay({long_line + "\n" + long_line + "\n"}), (Lines{long_line, long_line}));
}

TEST(LineRelay, AnOverlongLineIsDroppedAndRelayingGoesOn) {
  const std::string longest(kMaxServiceLineBytes, 'x');
  EXPECT_EQ(relay({"before\n", longest + "y\n", "after\n"}), (Lines{"before", "after"}));
  EXPECT_EQ(relay({longest + "\n"}), Lines{longest});
}

TEST(LineRelay, InvalidUtf8EndsRelayingButTheStreamIsDrained) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer puts far more than a pipe holds after the bad line; it only finishes if the relay
  // keeps reading.
  std::string after(1 << 20, 'y');
  std::thread writer([&] {
    std::string data = "good\n\xff\xfe bad\nafter\n" + after + "\n";
    (void)!::write(fds[1], data.data(), data.size());
    ::close(fds[1]);
  });
  Lines lines;
  relay_lines(fds[0], [&](std::string_view line) { lines.emplace_back(line); });
  writer.join();
  EXPECT_EQ(lines, (Lines{"good"}));
}

TEST(LineRelay, ErrorLinesAreCompactEscapedObjectsMessageFirst) {
  EXPECT_EQ(error_line("oops \"x\""), R"({"message":"oops \"x\"","type":"error"})");
  EXPECT_EQ(error_line("tab\there \\ and ü"), "{\"message\":\"tab\\there \\\\ and ü\",\"type\":\"error\"}");
}

}  // namespace
}  // namespace cuevane::host
