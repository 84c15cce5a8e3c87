#include "hub/src/linux/file_resume_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace cuevane::hub {
namespace {

namespace fs = std::filesystem;

struct FileResumeStoreTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    char pattern[] = "/tmp/cuevane-resume-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = fs::path(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }
};

// The token is a secret: the file is the user's alone from its first byte, and a service killed
// at any moment leaves either the old point or the new one.
TEST_F(FileResumeStoreTest, KeepsThePointForTheUserAloneAndForgetsItOnClear) {
  FileResumeStore store((dir / "state" / "cuevane").string());
  EXPECT_EQ(store.load(), std::nullopt);
  const ResumePoint point{Transport::relay, SessionResume{"s1", "secret-token"}};
  store.save(point);
  struct stat info {};
  ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(store.path() + ".new"));
  EXPECT_EQ(FileResumeStore((dir / "state" / "cuevane").string()).load(), point);

  store.save(ResumePoint{std::nullopt, std::nullopt});
  EXPECT_EQ(store.load(), (ResumePoint{std::nullopt, std::nullopt}));
  store.clear();
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_EQ(store.load(), std::nullopt);
}

TEST_F(FileResumeStoreTest, AnythingButTheWrittenFormIsNoPoint) {
  FileResumeStore store(dir.string());
  for (const char* text :
       {"", "{", "[]", R"({"mode":"carrier_pigeon"})", R"({"mode":"relay","relaySession":{"sessionId":"s1"}})"}) {
    std::ofstream(store.path()) << text;
    EXPECT_EQ(store.load(), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace cuevane::hub
