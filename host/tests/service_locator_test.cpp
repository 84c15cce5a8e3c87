#include "host/sidecar/service_locator.h"

#include <gtest/gtest.h>

#include "host/app_identity.h"
#include "host/tests/test_support.h"

namespace cuevane::host {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A tree with the host executable in <root>/work/a/b/bin and the working directory <root>/work/a/b.
struct Tree {
  TempDir dir;
  fs::path exe = dir / "work/a/b/bin/cuevane-desktop-app";
  fs::path cwd = dir / "work/a/b";
  Tree() {
    write_file(exe, "");
    fs::create_directories(cwd);
  }
  Result<fs::path> locate() { return locate_desktop_service(exe, cwd); }
};

TEST(ServiceLocator, BesideTheExecutableWins) {
  Tree tree;
  write_file(tree.exe.parent_path() / "cuevane-hub", "");
  write_file(tree.cwd / "../../cuevane-hub/binaries/cuevane-hub", "");
  auto found = tree.locate();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, tree.exe.parent_path() / "cuevane-hub");
}

// An installed host (in bin) finds the service in the product's private program folder; a build
// folder's copy beside the host still wins, and the working directory is only looked at after both.
TEST(ServiceLocator, InstalledProgramFolderAfterBesideBeforeWorkingDirectory) {
  struct Case {
    std::vector<std::string> present;  // relative to the host's folder
    std::string expected;
  };
  const std::string installed = std::string(kLibexecFolderFromBin);
  const std::string from_cwd = "../../cuevane-hub/binaries";  // the working directory is ../ of bin
  for (const Case& c : std::vector<Case>{
           {{installed}, installed},
           {{".", installed}, "."},
           {{installed, "../" + from_cwd}, installed},
       }) {
    Tree tree;
    for (const auto& folder : c.present) write_file(tree.exe.parent_path() / folder / "cuevane-hub", "");
    auto found = tree.locate();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->lexically_normal(), (tree.exe.parent_path() / c.expected / "cuevane-hub").lexically_normal());
  }
}

TEST(ServiceLocator, WorkingDirectoryCandidatesInOrderUnnormalised) {
  struct Case {
    std::vector<std::string> present;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {{"apps/cuevane-hub/binaries"}, "apps/cuevane-hub/binaries"},
           {{"../cuevane-hub/binaries", "apps/cuevane-hub/binaries"}, "../cuevane-hub/binaries"},
           {{"../../cuevane-hub/binaries", "../cuevane-hub/binaries"}, "../../cuevane-hub/binaries"},
       }) {
    Tree tree;
    for (const auto& folder : c.present) write_file(tree.cwd / folder / "cuevane-hub", "");
    auto found = tree.locate();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->string(), (tree.cwd / c.expected / "cuevane-hub").string());
  }
}

TEST(ServiceLocator, ADirectoryOfThatNameCounts) {
  Tree tree;
  fs::create_directories(tree.exe.parent_path() / "cuevane-hub");
  auto found = tree.locate();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tree.exe.parent_path() / "cuevane-hub");
}

TEST(ServiceLocator, Failures) {
  Tree tree;
  auto none = tree.locate();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Cuevane desktop service executable was not found.");

  Result<fs::path> no_exe = Err{"Failed to resolve Cuevane executable path: x"};
  EXPECT_EQ(locate_desktop_service(no_exe, tree.cwd).error().text(), "Failed to resolve Cuevane executable path: x");

  Result<fs::path> no_cwd = Err{"Failed to resolve current directory: y"};
  EXPECT_EQ(locate_desktop_service(tree.exe, no_cwd).error().text(), "Failed to resolve current directory: y");
  // The working directory is not needed when the service is beside the executable.
  write_file(tree.exe.parent_path() / "cuevane-hub", "");
  EXPECT_TRUE(locate_desktop_service(tree.exe, no_cwd));
}

}  // namespace
}  // namespace cuevane::host
