#pragma once
// A file descriptor with one owner, closed when the owner drops it.

namespace quenlo::utils {

class OwnedFd {
 public:
  OwnedFd() = default;
  // Takes `fd` over; a negative one (a failed open) is held as none.
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes the one held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now, for a caller that must know whether that failed: what
  // close(2) returned (errno set), or 0 when none was held.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quenlo::utils
