#include "host/app_lock.h"

#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/tests/test_support.h"

namespace cuevane::host {
namespace {

using testing::LiveProcess;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string own_lock_text() { return std::to_string(::getpid()) + "\n"; }

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(AppLock, NoFileCreatesOneWithOurIdAndDropDeletesIt) {
  TempDir dir;
  auto lock_path = dir / kLockFileName;
  {
    auto acquired = acquire_app_lock(dir.path());
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_TRUE(acquired->has_value());
    EXPECT_EQ((*acquired)->path(), lock_path);
    EXPECT_EQ(read_file(lock_path), own_lock_text());
    struct stat info {};
    ASSERT_EQ(::stat(lock_path.c_str(), &info), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    // Nothing of the temporary file is left next to it.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{kLockFileName});
  }
  EXPECT_FALSE(std::filesystem::exists(lock_path));
}

struct FileState {
  const char* name;
  std::function<std::string(pid_t live)> content;
  bool held_by_other;
};

class AppLockFileStates : public ::testing::TestWithParam<FileState> {};

TEST_P(AppLockFileStates, GiveTheirOutcome) {
  const FileState& state = GetParam();
  TempDir dir;
  LiveProcess live;
  auto lock_path = dir / kLockFileName;
  std::string before = state.content(live.pid());
  write_file(lock_path, before);

  auto acquired = acquire_app_lock(dir.path());
  ASSERT_TRUE(acquired) << acquired.error();
  if (state.held_by_other) {
    EXPECT_FALSE(acquired->has_value());
    EXPECT_EQ(read_file(lock_path), before) << "a live copy's lock must not change";
  } else {
    ASSERT_TRUE(acquired->has_value());
    EXPECT_EQ(read_file(lock_path), own_lock_text());
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{kLockFileName});
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppLockFileStates,
    ::testing::Values(FileState{"LivePid", [](pid_t p) { return std::to_string(p) + "\n"; }, true},
                      FileState{"LivePidWithSpacesAndLineFeeds",
                                [](pid_t p) { return "  \n\t" + std::to_string(p) + " \n\n"; }, true},
                      FileState{"PlusLivePid", [](pid_t p) { return "+" + std::to_string(p); }, true},
                      FileState{"DeadPid", [](pid_t) { return std::to_string(testing::dead_pid()) + "\n"; }, false},
                      FileState{"Empty", [](pid_t) { return std::string(); }, false},
                      FileState{"OnlyWhiteSpace", [](pid_t) { return std::string(" \n"); }, false},
                      FileState{"Letters", [](pid_t) { return std::string("abc\n"); }, false},
                      FileState{"PidFollowedByLetters", [](pid_t p) { return std::to_string(p) + "x"; }, false},
                      FileState{"NegativeNumber", [](pid_t p) { return "-" + std::to_string(p); }, false},
                      FileState{"AboveU32", [](pid_t) { return std::string("4294967296\n"); }, false},
                      // kill would treat these as "every process" or "my process group" and call them live.
                      FileState{"MaxU32", [](pid_t) { return std::string("4294967295\n"); }, false},
                      FileState{"Zero", [](pid_t) { return std::string("0\n"); }, false},
                      FileState{"NotUtf8", [](pid_t) { return std::string("\xff\xfe\n"); }, false},
                      // Left by an earlier boot in which our id belonged to the copy that wrote it.
                      FileState{"OwnPid", [](pid_t) { return own_lock_text(); }, false}),
    [](const ::testing::TestParamInfo<FileState>& param_info) { return param_info.param.name; });

TEST(AppLock, ParsesDecimalIdsOnly) {
  EXPECT_EQ(parse_lock_pid("42"), 42u);
  EXPECT_EQ(parse_lock_pid(" +42\n"), 42u);
  EXPECT_EQ(parse_lock_pid("4294967295"), 4294967295u);
  EXPECT_EQ(parse_lock_pid("4294967296"), std::nullopt);
  EXPECT_EQ(parse_lock_pid("99999999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_lock_pid("+"), std::nullopt);
  EXPECT_EQ(parse_lock_pid("++1"), std::nullopt);
  EXPECT_EQ(parse_lock_pid("4 2"), std::nullopt);
  EXPECT_EQ(parse_lock_pid("0x10"), std::nullopt);
}

TEST(AppLock, MissingDirectoryIsAnError) {
  TempDir dir;
  auto acquired = acquire_app_lock(dir / "missing");
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().text(), "Failed to acquire Cuevane app lock: No such file or directory");
}

// Runs `body` in a child process as another user and returns what it wrote (root only).
std::string as_user(uid_t uid, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    std::string text = body();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return result;
}

std::string outcome(const Result<std::optional<AppLock>>& acquired) {
  if (!acquired) return acquired.error().text();
  return acquired->has_value() ? "held " + (*acquired)->path().string() : "another copy";
}

constexpr uid_t kNobody = 65534;

// A folder like /tmp: every user may create entries, only their owners may remove them.
struct SharedTemp {
  TempDir dir{"/tmp"};  // the other user must reach it, whatever TMPDIR says
  std::filesystem::path path = dir / "shared";
  SharedTemp() {
    std::filesystem::create_directory(path);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 01777);
  }
};

// Another user's stale file in a shared sticky directory cannot be removed: a bounded number of
// attempts, then an error instead of spinning.
TEST(AppLock, UndeletableStaleFileFailsAfterBoundedAttempts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
  SharedTemp shared;
  write_file(shared.path / kLockFileName, "stale\n");  // owned by root

  EXPECT_EQ(as_user(kNobody, [&] { return outcome(acquire_app_lock(shared.path)); }),
            "Failed to acquire Cuevane app lock: Operation not permitted");
  EXPECT_EQ(read_file(shared.path / kLockFileName), "stale\n");
  EXPECT_EQ(entries(shared.path), std::vector<std::string>{kLockFileName});
}

// Another user's copy that is running holds its lock: kill refuses to signal it (EPERM), which
// says it exists; taking it for stale would try to remove a file we may not touch and then fail.
TEST(AppLock, AnotherUsersLiveCopyHoldsTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
  SharedTemp shared;
  LiveProcess roots_copy;
  write_file(shared.path / kLockFileName, std::to_string(roots_copy.pid()) + "\n");

  EXPECT_EQ(as_user(kNobody, [&] { return outcome(acquire_app_lock(shared.path)); }), "another copy");
  EXPECT_EQ(read_file(shared.path / kLockFileName), std::to_string(roots_copy.pid()) + "\n");
  EXPECT_EQ(entries(shared.path), std::vector<std::string>{kLockFileName});
}

// Two users on one machine, neither with TMPDIR or a runtime folder: each has a lock of their own,
// so the second user's copy starts while the first user's runs, and a lock file of the first user
// left in the shared folder itself is in nobody's way.
TEST(AppLock, TwoUsersEachStartTheirOwnCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
  SharedTemp shared;
  LiveProcess first_users_copy;
  write_file(shared.path / kLockFileName, std::to_string(first_users_copy.pid()) + "\n");
  auto root_folder = lock_folder({std::nullopt, std::nullopt, shared.path, 0});
  ASSERT_TRUE(root_folder) << root_folder.error();
  auto root_lock = acquire_app_lock(*root_folder);
  ASSERT_EQ(outcome(root_lock), "held " + (shared.path / "cuevane-0" / kLockFileName).string());

  EXPECT_EQ(as_user(kNobody,
                    [&] {
                      auto folder = lock_folder({std::nullopt, std::nullopt, shared.path, kNobody});
                      return folder ? outcome(acquire_app_lock(*folder)) : folder.error().text();
                    }),
            "held " + (shared.path / "cuevane-65534" / kLockFileName).string());
  struct stat info {};
  ASSERT_EQ(::stat((shared.path / "cuevane-65534").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(AppLockFolder, TmpdirThenRuntimeFolderThenAPrivateFolderInTheSharedOne) {
  TempDir dir;
  const auto runtime = (dir / "runtime").string();
  std::filesystem::create_directory(runtime);
  const auto shared = dir / "shared";
  std::filesystem::create_directory(shared);
  const uid_t uid = ::getuid();
  const auto own = (shared / ("cuevane-" + std::to_string(uid))).string();
  struct Case {
    std::optional<std::string> tmpdir;
    std::optional<std::string> runtime_dir;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"/some/tmp", runtime, "/some/tmp"},
           {"", runtime, runtime},
           {std::nullopt, runtime, runtime},
           {std::nullopt, "relative/runtime", own},
           {std::nullopt, (dir / "missing").string(), own},
           {std::nullopt, "", own},
           {std::nullopt, std::nullopt, own},
       }) {
    auto folder = lock_folder({c.tmpdir, c.runtime_dir, shared, uid});
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->string(), c.expected);
  }
  struct stat info {};
  ASSERT_EQ(::stat(own.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Someone else may have taken the private folder's name in the shared folder first.
TEST(AppLockFolder, OnlyARealFolderOfThisUserIsTrusted) {
  TempDir dir;
  const uid_t uid = ::getuid();
  const auto folder = dir / ("cuevane-" + std::to_string(uid));
  const auto sources = LockFolderSources{std::nullopt, std::nullopt, dir.path(), uid};
  const std::string prefix = "Failed to acquire Cuevane app lock: ";

  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", folder);
  EXPECT_EQ(lock_folder(sources).error().text(), prefix + folder.string() + " is not a folder.");
  std::filesystem::remove(folder);

  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0777);  // ours, but open to everyone: closed again
  ASSERT_TRUE(lock_folder(sources));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(lock_folder(sources).error().text(), prefix + folder.string() + " belongs to another user.");
  }
}

// Many copies at once: exactly one holds the lock and nobody ever sees a half-written file.
TEST(AppLock, RacingCopiesLeaveExactlyOneHolder) {
  TempDir dir;
  constexpr int kCopies = 8;
  std::vector<pid_t> children;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (int i = 0; i < kCopies; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      auto acquired = acquire_app_lock(dir.path());
      char verdict = acquired ? (acquired->has_value() ? 'H' : 'O') : 'E';
      (void)!::write(fds[1], &verdict, 1);
      // Holders stay alive so the others see a live copy; the parent ends them.
      if (verdict == 'H') {
        std::optional<AppLock> keep = std::move(*acquired);
        ::pause();
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(fds[1]);
  std::string verdicts;
  char c;
  while (verdicts.size() < kCopies && ::read(fds[0], &c, 1) == 1) verdicts.push_back(c);
  ::close(fds[0]);
  for (pid_t child : children) ::kill(child, SIGKILL), ::waitpid(child, nullptr, 0);
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'H'), 1) << verdicts;
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'O'), kCopies - 1) << verdicts;
}

}  // namespace
}  // namespace cuevane::host
