#include "service/osexec/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace quenlo::service::osexec::detail {
namespace asio = boost::asio;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Pipe ends must not sit on 0, 1 or 2 (possible when the program was started
// with those closed), or the child's dup2 calls would overwrite each other.
Result<void> above_std_fds(Fd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_error(errno));
  fd.reset(moved);
  return {};
}

Result<std::pair<Fd, Fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error(errno));
  std::pair<Fd, Fd> ends{Fd(p[0]), Fd(p[1])};
  TRY(above_std_fds(ends.first));
  TRY(above_std_fds(ends.second));
  return ends;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Error os_error(int err) { return Error::msg(std::system_category().message(err)); }

Result<StartedChild> start_child(const std::string& program, const std::vector<std::string>& args) {
  auto [out_r, out_w] = TRY(make_pipe());
  auto [err_r, err_w] = TRY(make_pipe());

  SpawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_w.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err_w.get(), 2);
  // Nothing else of ours leaks into the child, CLOEXEC or not.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &mask);
  if (rc != 0) return fail(os_error(rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return fail(os_error(rc));

  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(os_error(e));
  }
  return StartedChild{pid, pidfd, out_r.release(), err_r.release()};
}

process::ExitOutput exit_output(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return process::ExitCode{info.si_status};
    case CLD_KILLED:
    case CLD_DUMPED:
    case CLD_STOPPED:
    case CLD_TRAPPED:
      return process::ExitSignal{info.si_status};
    default:
      return process::ExitError{
          fmt::format("exit-status-unknown WaitStatus {{ si_code: {}, si_status: {} }}", info.si_code, info.si_status)};
  }
}

Child::Child(const asio::any_io_executor& ex, pid_t pid, int pidfd) : pid_(pid), pidfd_(ex, pidfd) {}

Child::~Child() {
  if (reaped_) return;
  kill();
  siginfo_t info{};
  while (::waitid(P_PIDFD, pidfd_.native_handle(), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

runtime::Task<Result<siginfo_t>> Child::wait_exited() {
  for (;;) {
    if (wait_error_) co_return fail(*wait_error_);
    siginfo_t info{};
    if (::waitid(P_PIDFD, pidfd_.native_handle(), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      co_return fail(os_error(errno));
    }
    if (info.si_pid != 0) co_return info;
    // The reactor watches descriptors edge-triggered and does not retry a
    // plain readiness wait, so an exit that happened before the wait was
    // queued would never be seen: queue it, then check once by hand.
    auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                              void(boost::system::error_code)>(
        [this](auto handler) {
          pidfd_.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
          pollfd p{pidfd_.native_handle(), POLLIN, 0};
          if (::poll(&p, 1, 0) != 0) pidfd_.cancel();
        },
        asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::operation_aborted) co_return fail(Error::msg(ec.message()));
  }
}

bool Child::has_exited() {
  if (reaped_) return true;
  siginfo_t info{};
  return ::waitid(P_PIDFD, pidfd_.native_handle(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

int Child::kill() {
  if (reaped_) return 0;
  // The group first: grandchildren (a wrapper script's programs) go too.
  // The leader is still at least a zombie, so the group id is still ours.
  ::kill(-pid_, SIGKILL);
  if (::pidfd_send_signal(pidfd_.native_handle(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) return errno;
  return 0;
}

void Child::fail_wait(Error e) {
  wait_error_ = std::move(e);
  pidfd_.cancel();
}

Result<siginfo_t> Child::reap() {
  if (reaped_) return fail("process-already-reaped");
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PIDFD, pidfd_.native_handle(), &info, WEXITED)) != 0 && errno == EINTR) {
  }
  const int e = errno;
  reaped_ = true;
  boost::system::error_code ignored;
  pidfd_.close(ignored);
  if (rc != 0) return fail(os_error(e));
  return info;
}

}  // namespace quenlo::service::osexec::detail
