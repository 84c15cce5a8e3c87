#include "hub/src/linux/file_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace cuevane::hub {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FileLog, RotatesBySizeWhileRunningKeepingOneOlderFile) {
  char pattern[] = "/tmp/cuevane-file-log-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = fs::path(pattern) / "state" / "cuevane";
  {
    FileLog log(dir.string(), 2000);
    for (int i = 0; i < 200; ++i) log.write("event " + std::to_string(i) + " " + std::string(40, '.'));
  }
  // Each line is about 70 bytes: the log rotated several times, never grew far past its bound,
  // and the newest lines are where a reader looks first.
  EXPECT_LE(fs::file_size(dir / "hub.log"), 2000u);
  EXPECT_LE(fs::file_size(dir / "hub.log.1"), 2100u);
  EXPECT_FALSE(fs::exists(dir / "hub.log.2"));
  const auto current = lines_of(dir / "hub.log");
  const auto older = lines_of(dir / "hub.log.1");
  ASSERT_FALSE(older.empty());
  EXPECT_NE(older.back().find("event "), std::string::npos);
  const std::string last = current.empty() ? older.back() : current.back();
  EXPECT_NE(last.find("event 199 "), std::string::npos) << last;
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace cuevane::hub
