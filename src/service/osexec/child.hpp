#pragma once
// Internal to the process service: starting a child and controlling it
// through a pidfd. Included only by the service's own sources.
#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/osexec/process.hpp"

namespace quenlo::service::osexec::detail {

Error os_error(int err);

struct StartedChild {
  pid_t pid = -1;
  int pidfd = -1;  // the descriptors are owned by whoever takes them
  int out = -1;    // read ends of the child's standard output and error
  int err = -1;
};

// Starts the program in its own process group with standard input from
// /dev/null and both outputs piped. The child dies with the program: it is
// forked by a thread that lives as long as the program and gets SIGKILL as
// its parent-death signal before its exec. The error is the system's,
// without context.
Result<StartedChild> start_child(const std::string& program, const std::vector<std::string>& args);

// The exit report for a status from waitid.
process::ExitOutput exit_output(const siginfo_t& info);

// A started child. Not thread-safe: use it from one strand. Dropping it
// before the child was reaped kills the child's group and reaps the child.
class Child {
 public:
  Child(const boost::asio::any_io_executor& ex, pid_t pid, int pidfd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the child has ended, without reaping it: while it is a
  // zombie its pid, and so its process group id, cannot be reused.
  runtime::Task<Result<siginfo_t>> wait_exited();
  // Whether the child has ended (reaped or not).
  bool has_exited();
  // SIGKILL to the child's process group and to the child itself, unless it
  // has been reaped. Returns 0 or the error number of signalling the child.
  int kill();
  // Makes a pending (and every later) wait_exited fail with `e`.
  void fail_wait(Error e);
  // Collects the ended child's status and releases its pid.
  Result<siginfo_t> reap();
  bool reaped() const { return reaped_; }

 private:
  pid_t pid_;
  boost::asio::posix::stream_descriptor pidfd_;
  bool reaped_ = false;
  std::optional<Error> wait_error_;
};

}  // namespace quenlo::service::osexec::detail
