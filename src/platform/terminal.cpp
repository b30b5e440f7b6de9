/*
 * Starts a program detached from the application and watches it briefly for an early failure.
 * start_detached prepares the child's descriptors, session and signals, spawns it, then waits on a
 * pidfd for the grace time. A child that ends in that time is reaped there; one that outlives it
 * is left to a background thread.
 */
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

extern char** environ;

namespace quenlo::platform::terminal {
namespace {

Error os_error(int err) { return Error::msg(std::system_category().message(err)); }

// Ties the init and destroy calls to a scope, so each early return of start_detached releases both
// objects.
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
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// True with the status when the child ended within `grace`.
bool ended_within(pid_t pid, std::chrono::milliseconds grace, int& status) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd nothing tells when it ends: it counts as started.
  if (fd < 0) return false;
  // A pidfd becomes readable when its process ends, so poll serves as a wait with a time limit,
  // which waitpid lacks.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int ready = 0;
  do ready = ::poll(&p, 1, static_cast<int>(grace.count()));
  while (ready < 0 && errno == EINTR);
  ::close(fd);
  if (ready <= 0) return false;
  // Reaps the child here, so the caller must not wait for this pid again after a true result.
  return ::waitpid(pid, &status, 0) == pid;
}

}  // namespace

Result<bool> start_detached(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds grace, pid_t* pid_out) {
  SpawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  // Runs in the child after the three opens, so 0 to 2 stay on /dev/null and everything from 3 up
  // is closed.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t defaults, mask;
  // Ignored signals and the signal mask survive exec. The child therefore gets SIGPIPE's default
  // action back and an empty mask, whatever this process has set.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &mask);
  if (rc != 0) return fail(os_error(rc));

  std::vector<char*> argv;
  // Two extra slots: the program name in front and the null pointer that ends the list. The
  // pointers borrow from program and args, which outlive the spawn call.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return fail(os_error(rc));
  if (pid_out) *pid_out = pid;

  int status = 0;
  if (ended_within(pid, grace, status)) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Without this wait the ended child would stay a zombie for as long as the application runs.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

Result<bool> open_terminal() { return start_detached(kProgram, {}, kStartGrace); }

}  // namespace quenlo::platform::terminal
