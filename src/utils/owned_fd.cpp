/*
 * The stored descriptor is swapped out before any close, so a later reset or the destructor cannot
 * close it again.
 */
#include "utils/owned_fd.hpp"

#include <unistd.h>

#include <utility>

namespace quenlo::utils {

int OwnedFd::release() noexcept { return std::exchange(fd_, -1); }

void OwnedFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

int OwnedFd::close() noexcept {
  const int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

}  // namespace quenlo::utils
