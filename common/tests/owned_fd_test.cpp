#include "common/owned_fd.h"

#include <cerrno>

#include <fcntl.h>

#include <gtest/gtest.h>

namespace cuevane {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(OwnedFd, ClosesExactlyOnceWhateverWayItEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    OwnedFd read_end(fds[0]);
    OwnedFd moved(std::move(read_end));
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), fds[0]);
    OwnedFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(fds[0]));
  }
  EXPECT_FALSE(is_open(fds[0]));  // closed by the last owner only

  OwnedFd write_end(fds[1]);
  const int released = write_end.release();
  EXPECT_FALSE(write_end);
  EXPECT_TRUE(is_open(released));  // a released descriptor is the caller's
  write_end.reset(released);
  write_end.reset();
  EXPECT_FALSE(is_open(released));
}

}  // namespace
}  // namespace cuevane
