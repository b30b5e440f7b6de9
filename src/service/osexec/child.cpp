#include "service/osexec/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/thread_name.hpp"
#include "utils/owned_fd.hpp"
#include "utils/system_path.hpp"

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace quenlo::service::osexec::detail {
namespace asio = boost::asio;

namespace {

using utils::OwnedFd;

// Pipe ends must not sit on 0, 1 or 2 (possible when the program was started
// with those closed), or the child's dup2 calls would overwrite each other.
Result<void> above_std_fds(OwnedFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_error(errno));
  fd.reset(moved);
  return {};
}

Result<std::pair<OwnedFd, OwnedFd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error(errno));
  std::pair<OwnedFd, OwnedFd> ends{OwnedFd(p[0]), OwnedFd(p[1])};
  TRY(above_std_fds(ends.first));
  TRY(above_std_fds(ends.second));
  return ends;
}

// The file execve is given for `program`: the program itself when it names a
// path, otherwise the first executable regular file of that name in PATH, as
// execvp looks for it.
Result<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return fail(os_error(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env ? env : "/bin:/usr/bin";
  int err = ENOENT;
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t colon = dirs.find(':', at);
    if (colon == std::string_view::npos) colon = dirs.size();
    const std::string_view dir = dirs.substr(at, colon - at);
    at = colon + 1;
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  return fail(os_error(err));
}

// Everything the child needs, made before it exists: between fork and exec
// it makes system calls only.
struct Launch {
  std::string path;
  std::vector<char*> argv;
  char** envp = nullptr;
  int in = -1, out = -1, err = -1;  // to become 0, 1 and 2; all above 2
  int report = -1;                  // where a failure's error number goes
  pid_t parent = -1;
  unsigned max_fd = 0;              // for closing by hand where close_range is missing
};

void close_fds(unsigned from, unsigned to, unsigned max_fd) {
  if (from > to) return;
  if (::close_range(from, to, 0) == 0) return;
  for (unsigned fd = from; fd <= std::min(to, max_fd); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void fail_in_child(int report) {
  const int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// In the child. Its parent is the spawner thread, which lives as long as the
// program: the death signal comes when the program ends, however it ends.
[[noreturn]] void become(const Launch& l) {
  if (::setpgid(0, 0) != 0) fail_in_child(l.report);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(l.report);
  // The program may have ended before the death signal was set: then no
  // signal will come, and nobody waits for this child.
  if (::getppid() != l.parent) ::_exit(127);
  if (::dup2(l.in, 0) < 0 || ::dup2(l.out, 1) < 0 || ::dup2(l.err, 2) < 0) fail_in_child(l.report);
  // Nothing else of ours leaks into the child, CLOEXEC or not.
  const unsigned report = static_cast<unsigned>(l.report);
  close_fds(3, report - 1, l.max_fd);
  close_fds(report + 1, ~0U, l.max_fd);
  // Handlers are the program's, and SIGPIPE is ignored by it: the default
  // for the new program. Every signal is blocked until then.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig != SIGPIPE && (old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.path.c_str(), l.argv.data(), l.envp);
  fail_in_child(l.report);
}

// Starts the child and waits until it has run its program (or failed to).
// The pid, or the error number.
std::pair<pid_t, int> fork_and_exec(Launch& l) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {-1, errno};
  OwnedFd report_r(p[0]), report_w(p[1]);
  if (auto moved = above_std_fds(report_w); !moved) return {-1, EMFILE};
  l.report = report_w.get();
  l.parent = ::getpid();
  // The child shares our memory until its exec rather than copying the page
  // tables of the whole program, which costs milliseconds per child; the
  // spawner thread waits meanwhile, and the child only makes system calls
  // with every signal blocked.
  const pid_t pid = ::vfork();
  if (pid == 0) become(l);
  if (pid < 0) return {-1, errno};
  report_w.reset();
  // Nothing to read once exec succeeded: the descriptor closed with it.
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report_r.get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return {pid, 0};
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {-1, child_err != 0 ? child_err : ECHILD};
}

// A thread of its own starts every child. The death signal is tied to the
// thread that forked, not to the process: a pool thread that ends when idle
// would take its children with it. This one never ends.
class Spawner {
 public:
  // Nothing when the thread cannot be started.
  static Spawner* get() {
    static Spawner* const instance = [] {
      auto* s = new Spawner();
      return s->start() ? s : nullptr;
    }();
    return instance;
  }

  std::pair<pid_t, int> launch(Launch& l) {
    Request r{&l};
    std::unique_lock lk(m_);
    queue_.push_back(&r);
    cv_.notify_all();
    cv_.wait(lk, [&] { return r.done; });
    return r.outcome;
  }

 private:
  struct Request {
    Launch* launch;
    std::pair<pid_t, int> outcome{-1, 0};
    bool done = false;
  };

  bool start() {
    // Blocked here and so in every child until its exec: no handler of ours
    // runs in a child.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
  }

  void run() {
    runtime::set_thread_name("spawner");
    std::unique_lock lk(m_);
    while (true) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      Request* r = queue_.front();
      queue_.pop_front();
      lk.unlock();
      const auto outcome = fork_and_exec(*r->launch);
      lk.lock();
      r->outcome = outcome;
      r->done = true;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

}  // namespace

Error os_error(int err) { return Error::msg(std::system_category().message(err)); }

Result<StartedChild> start_child(const std::string& program, const std::vector<std::string>& args) {
  // execve ends each argument at its first NUL: the child would be given
  // another file or option than the one asked for.
  if (utils::holds_nul(program)) return fail("program-contains-nul-byte");
  for (size_t i = 0; i < args.size(); ++i)
    if (utils::holds_nul(args[i])) return fail("argument-contains-nul-byte index=" + std::to_string(i));
  Launch l;
  l.path = TRY(resolve_program(program));
  auto [out_r, out_w] = TRY(make_pipe());
  auto [err_r, err_w] = TRY(make_pipe());
  OwnedFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(os_error(errno));
  TRY(above_std_fds(in));

  l.argv.reserve(args.size() + 2);
  l.argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) l.argv.push_back(const_cast<char*>(a.c_str()));
  l.argv.push_back(nullptr);
  l.envp = environ;
  l.in = in.get();
  l.out = out_w.get();
  l.err = err_w.get();
  struct rlimit limit {};
  l.max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                 ? static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20))
                 : 65536u;

  Spawner* spawner = Spawner::get();
  if (!spawner) return fail(os_error(EAGAIN));
  const auto [pid, err] = spawner->launch(l);
  out_w.reset();
  err_w.reset();
  if (pid < 0) return fail(os_error(err));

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
