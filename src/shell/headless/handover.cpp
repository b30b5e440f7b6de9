/*
 * Hands the command line and working directory of a new start to the instance that is already
 * running. instance_lock_held tells whether there is one; send_handover writes the request as one
 * JSON line to the instance's Unix socket and waits for a one-line answer, and read_handover is
 * the receiving side's check of that request. One deadline spans connecting, writing and reading,
 * so each wait is cut to the time left.
 */
#include "shell/headless/handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "shell/headless/ipc_dir.hpp"

namespace quenlo::shell::headless {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The answer is one short line; anything longer is not ours.
constexpr std::size_t max_answer_bytes = 4096;

// Reads errno, so it must directly follow the failed call; step "connect" gives
// "handover-connect-failed".
Result<void> errno_failure(std::string_view step) {
  return fail(Error::msg(std::strerror(errno)).context("handover-" + std::string(step) + "-failed"));
}

// Milliseconds left before the deadline, at least 0.
int remaining(Clock::time_point deadline) {
  // Clamped because poll takes a negative timeout as no limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for `events`, or the deadline passes.
Result<void> wait_for(int fd, short events, Clock::time_point deadline, std::string_view step) {
  // A signal restarts the wait with the time then left, so it cannot stretch the deadline.
  // Readiness includes errors and hang-ups, which the caller's next socket call reports.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining(deadline));
    if (n > 0) return {};
    if (n == 0) return fail("handover-" + std::string(step) + "-timed-out (the running instance does not answer)");
    if (errno != EINTR) return errno_failure(step);
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> checked_text(const Json& value, std::string_view what) {
  if (!value.is_string()) return fail("handover-invalid " + std::string(what) + " is not a string");
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > max_handover_arg_bytes)
    return fail("handover-invalid " + std::string(what) + " longer than " + std::to_string(max_handover_arg_bytes) +
                " bytes");
  if (text.find('\0') != std::string::npos) return fail("handover-invalid " + std::string(what) + " holds NUL");
  return text;
}

}  // namespace

// The dump without indentation escapes line breaks inside strings, so the newline at the end is
// the only one and can mark the end of the request.
std::string handover_line(const Handover& handover) {
  Json body{{"argv", handover.argv}, {"cwd", handover.cwd}};
  // Arguments need not be UTF-8; what is not is sent with replacements.
  return Json{{std::string(handover_key), std::move(body)}}.dump(-1, ' ', false, Json::error_handler_t::replace) +
         "\n";
}

// Takes the object under handover_key, not the whole line. The first breach ends it with an error,
// and the number of arguments is checked before any is copied; an empty argv is accepted.
Result<Handover> read_handover(const Json& value) {
  if (!value.is_object()) return fail("handover-invalid expected an object");
  const auto argv = value.find("argv");
  const auto cwd = value.find("cwd");
  if (argv == value.end() || !argv->is_array()) return fail("handover-invalid `argv` must be an array");
  if (cwd == value.end()) return fail("handover-invalid missing `cwd`");
  if (argv->size() > max_handover_args)
    return fail("handover-invalid more than " + std::to_string(max_handover_args) + " arguments");
  Handover handover;
  handover.cwd = TRY(checked_text(*cwd, "`cwd`"));
  if (!handover.cwd.starts_with('/')) return fail("handover-invalid `cwd` is not absolute");
  for (const auto& arg : *argv) handover.argv.push_back(TRY(checked_text(arg, "an argument")));
  return handover;
}

// Tries a shared lock without waiting: getting it means that nobody holds the file exclusively.
// Being shared, two such probes do not take each other for an instance. A lock file that cannot be
// opened counts as not held.
bool instance_lock_held(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / lock_file_name;
  Fd lock{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (lock.fd < 0) return false;
  if (::flock(lock.fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(lock.fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

Result<void> send_handover(const std::filesystem::path& dir, const Handover& handover,
                           std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::filesystem::path path = dir / socket_file_name;
  sockaddr_un addr{};
  // The terminating NUL needs a byte as well: with the 108 bytes Linux gives sun_path, 107 is the
  // longest path.
  if (path.native().size() >= sizeof addr.sun_path) return fail("ipc-socket-path-too-long path=" + path.string());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);

  // Non-blocking throughout: a full backlog or a stopped peer cannot hold us.
  Fd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (socket.fd < 0) return errno_failure("socket");
  for (;;) {
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    // A Unix socket whose backlog is full says EAGAIN; try again until the deadline.
    if (errno != EAGAIN && errno != EINPROGRESS) return errno_failure("connect");
    if (remaining(deadline) == 0) return fail("handover-connect-timed-out (the running instance does not answer)");
    if (errno == EINPROGRESS) {
      TRY(wait_for(socket.fd, POLLOUT, deadline, "connect"));
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        // The outcome of a delayed connect comes from SO_ERROR, so it is put where errno_failure
        // looks.
        errno = error;
        return errno_failure("connect");
      }
      break;
    }
    // poll with no descriptors is just a pause, of 20 ms or whatever less is left.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, std::min(remaining(deadline), 20));
  }

  const std::string line = handover_line(handover);
  std::size_t sent = 0;
  while (sent < line.size()) {
    // May take only part of the line; sent marks where to go on. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE.
    const ssize_t n = ::send(socket.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errno_failure("write");
    TRY(wait_for(socket.fd, POLLOUT, deadline, "write"));
  }

  std::string answer;
  for (;;) {
    char buffer[512];
    const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      // The answer may come in pieces; it ends at the first newline, and what follows is dropped.
      if (const auto end = answer.find('\n'); end != std::string::npos) {
        answer.resize(end);
        break;
      }
      if (answer.size() > max_answer_bytes) return fail("handover-answer-invalid (too long)");
      continue;
    }
    if (n == 0) return fail("handover-answer-missing (the running instance closed the connection)");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno_failure("read");
    TRY(wait_for(socket.fd, POLLIN, deadline, "answer"));
  }
  // With exceptions off, bad JSON becomes a discarded value, which is no object and so ends as an
  // invalid answer below.
  const Json reply = Json::parse(answer, nullptr, false);
  if (reply.is_object()) {
    if (const auto ok = reply.find(handover_key); ok != reply.end() && *ok == "ok") return {};
    if (const auto err = reply.find("err"); err != reply.end() && err->is_string())
      return fail("handover-refused " + err->get<std::string>());
  }
  return fail("handover-answer-invalid " + answer.substr(0, 200));
}

}  // namespace quenlo::shell::headless
