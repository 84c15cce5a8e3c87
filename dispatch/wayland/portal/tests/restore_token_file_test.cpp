// The restore token's file: where it lives, that only its owner can read it, and that nothing but
// a token ever comes out of it.
#include "dispatch/wayland/portal/restore_token_file.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cuevane::dispatch::wayland::portal {
namespace {

namespace fs = std::filesystem;

class TokenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cuevane-token-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The loosest umask there is: the modes must not depend on the user's.
    old_umask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(root_);
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  static void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST(RestoreTokenPath, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* state_home;
    const char* home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"/s", "/h", fs::path("/s/cuevane/remote-desktop-token")},
      {nullptr, "/h", fs::path("/h/.local/state/cuevane/remote-desktop-token")},
      {"", "/h", fs::path("/h/.local/state/cuevane/remote-desktop-token")},
      {"relative/state", "/h", fs::path("/h/.local/state/cuevane/remote-desktop-token")},
      {nullptr, nullptr, std::nullopt},
      {"relative", "also-relative", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restore_token_path(c.state_home, c.home), c.expected)
        << (c.state_home ? c.state_home : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST_F(TokenFolder, AWrittenTokenIsReadBackAndOnlyItsOwnerCanReadIt) {
  // The state folder does not exist yet on a fresh account.
  const fs::path path = root_ / "state" / "cuevane" / "remote-desktop-token";
  RestoreTokenFile file(path);
  EXPECT_EQ(file.read(), std::nullopt);
  ASSERT_TRUE(file.write("5ad1c1d4-87e3-4c8b-9b0e-6f3f3e4d1a22"));
  EXPECT_EQ(file.read(), "5ad1c1d4-87e3-4c8b-9b0e-6f3f3e4d1a22");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);

  // A new token replaces the old one whole and leaves nothing else behind.
  ASSERT_TRUE(file.write("second"));
  EXPECT_EQ(file.read(), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  file.remove();
  EXPECT_EQ(file.read(), std::nullopt);
  file.remove();  // forgetting twice is fine
}

TEST_F(TokenFolder, AWrittenTokenTightensALooseFileAndRefusesWhatIsNoToken) {
  const fs::path path = root_ / "remote-desktop-token";
  put(path, "old\n");
  ::chmod(path.c_str(), 0644);
  RestoreTokenFile file(path);
  ASSERT_TRUE(file.write("new"));
  EXPECT_EQ(mode_of(path), 0600u);
  for (const std::string& bad :
       std::vector<std::string>{"", "two words", "line\nbreak", std::string(600, 'a'), std::string("nul\0x", 5)}) {
    EXPECT_FALSE(file.write(bad)) << bad;
  }
  EXPECT_EQ(file.read(), "new");
}

TEST_F(TokenFolder, OnlyATokenComesOutOfTheFile) {
  const fs::path path = root_ / "remote-desktop-token";
  struct Case {
    std::string bytes;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"abc-123\n", "abc-123"},
      {"abc-123", "abc-123"},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"abc 123\n", std::nullopt},
      {"abc\n123\n", std::nullopt},
      {"\xc3\xa9t\xc3\xa9\n", std::nullopt},  // not what a portal hands out; would not be a D-Bus string either
      {std::string(600, 'a'), std::nullopt},
  };
  RestoreTokenFile file(path);
  for (const Case& c : cases) {
    put(path, c.bytes);
    EXPECT_EQ(file.read(), c.expected) << testing::PrintToString(c.bytes);
  }
  // A link is not our file, even when it points at a token.
  fs::remove(path);
  put(root_ / "elsewhere", "abc-123\n");
  fs::create_symlink(root_ / "elsewhere", path);
  EXPECT_EQ(file.read(), std::nullopt);
}

TEST_F(TokenFolder, AFolderThatCannotBeMadeIsAFailureNotACrash) {
  put(root_ / "blocked", "a file where the folder should be");
  RestoreTokenFile file(root_ / "blocked" / "cuevane" / "remote-desktop-token");
  auto written = file.write("abc");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("Could not keep the desktop's remote control permission: "),
            std::string::npos);
  EXPECT_EQ(written.error().message.find("abc"), std::string::npos) << "the token is never part of a message";
}

}  // namespace
}  // namespace cuevane::dispatch::wayland::portal
