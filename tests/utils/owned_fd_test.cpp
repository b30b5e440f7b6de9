#include "utils/owned_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quenlo::utils {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends, for the tests to own.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
  int ends[2] = {-1, -1};
};

TEST(OwnedFd, ClosesWhatItHoldsWhenDropped) {
  Pipe p;
  { OwnedFd read(p.ends[0]), write(p.ends[1]); }
  EXPECT_FALSE(is_open(p.ends[0]));
  EXPECT_FALSE(is_open(p.ends[1]));
}

TEST(OwnedFd, AMoveHandsTheDescriptorOverOnce) {
  Pipe p;
  OwnedFd write(p.ends[1]);
  OwnedFd first(p.ends[0]);
  OwnedFd second(std::move(first));
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), p.ends[0]);
  // Assigning closes the descriptor the target held before.
  second = std::move(write);
  EXPECT_FALSE(is_open(p.ends[0]));
  EXPECT_EQ(second.get(), p.ends[1]);
  second = std::move(second);
  EXPECT_TRUE(is_open(p.ends[1]));
}

TEST(OwnedFd, ReleaseKeepsItOpenAndResetClosesTheOld) {
  Pipe p;
  OwnedFd fd(p.ends[0]);
  EXPECT_EQ(fd.release(), p.ends[0]);
  EXPECT_FALSE(fd);
  EXPECT_TRUE(is_open(p.ends[0]));
  fd.reset(p.ends[0]);
  fd.reset(p.ends[1]);
  EXPECT_FALSE(is_open(p.ends[0]));
  EXPECT_TRUE(fd);
  fd.reset(p.ends[1]);  // the same one again stays open
  EXPECT_TRUE(is_open(p.ends[1]));
}

TEST(OwnedFd, CloseTellsWhetherClosingFailed) {
  Pipe p;
  OwnedFd fd(p.ends[0]);
  OwnedFd write(p.ends[1]);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(is_open(p.ends[0]));
  EXPECT_EQ(fd.close(), 0);  // nothing held: nothing to fail
  // A descriptor already closed behind the owner's back.
  ASSERT_EQ(::close(p.ends[1]), 0);
  EXPECT_EQ(write.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(OwnedFd, AFailedOpenIsHeldAsNone) {
  OwnedFd fd(::open("/nonexistent/quenlo", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(fd.close(), 0);
}

}  // namespace
}  // namespace quenlo::utils
