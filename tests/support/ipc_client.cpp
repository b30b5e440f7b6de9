/*
 * Starts a program as a child process and talks to it over a Unix stream socket, one JSON object
 * per line. Requests go out through send_bytes(); on the way in, take_line() cuts lines from
 * buffer_ and read_more() sorts them into answers_ and events_. request(), next_answer() and
 * wait_event() look in their queue before reading more, so whatever arrives during another call is
 * kept. next_line() goes straight to take_line() and leaves the queues alone. On the process side,
 * status_ is set once the child is reaped, and from then on its pid is not used again.
 */
#include "support/ipc_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "codec/base64.hpp"

extern char** environ;

namespace quenlo::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it before anything else can overwrite the value of the failed call.
Error os_error(std::string what) { return Error::msg(std::strerror(errno)).context(std::move(what)); }

std::filesystem::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  // Only an absolute TMPDIR counts; a relative one would name another place in a child started
  // with its own cwd.
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (temp_root() / "quenlo-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The colon must follow the field at once, so a name that is only a prefix of another does not
// match. For "VmRSS:  1234 kB" stol skips the blanks, stops at the unit and gives 1234.
long process_status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

Result<ChildProcess> ChildProcess::start(const ProcessOptions& options) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> env;
  // A map lets options.env replace or remove inherited variables without leaving two entries of
  // one name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A the value
    // "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must not change or go away before execve; the same
  // holds for argv and arg_strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{options.exe.string()};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string stderr_path = options.stderr_file.string();
  const std::string cwd = options.cwd.string();

  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error("fork"));
  // A failed setup step ends the child with 126 and a failed execve with 127. start() succeeds all
  // the same, so the caller learns of either only through wait().
  if (pid == 0) {
    if (!stderr_path.empty()) {
      const int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int devnull = ::open("/dev/null", O_RDONLY);
    // Standard input comes from /dev/null, so a child that reads it gets end of input instead of
    // the test's own.
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // The child starts with default signal handling and nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ChildProcess child;
  child.pid_ = pid;
  child.stderr_file_ = options.stderr_file;
  return child;
}

// The source is left with pid -1, so its destructor does not kill the child that has moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), stderr_file_(std::move(other.stderr_file_)) {}

ChildProcess::~ChildProcess() {
  // A reaped pid may already belong to another process, so a recorded status rules out the kill.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  // A zero wait looks once and, if the child has ended, reaps it and records the status for later
  // calls.
  return !wait(0ms).has_value();
}

bool ChildProcess::signal(int sig) { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the recorded status.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; an end by SIGKILL gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string ChildProcess::stderr_text() const {
  if (stderr_file_.empty()) return {};
  std::ifstream in(stderr_file_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ChildProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (stderr_text().find(text) != std::string::npos) return true;
    // Reads the file once more, since the child may have written the text between the first look
    // and its end.
    if (!running()) return stderr_text().find(text) != std::string::npos;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

Result<IpcClient> IpcClient::connect(const std::filesystem::path& socket, std::chrono::milliseconds timeout,
                                     ChildProcess* process) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing null, which the copy below includes: where sun_path has
  // 108 bytes, 107 characters are the most.
  if (socket.native().size() >= sizeof addr.sun_path) return fail("socket path too long: " + socket.string());
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size() + 1);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return IpcClient(fd);
    // Kept because close() may change errno.
    const int err = errno;
    ::close(fd);
    // ENOENT means that the socket file is not there yet, ECONNREFUSED that nobody listens on it
    // yet. Both are retried with a new socket; other errors are final.
    if (err != ENOENT && err != ECONNREFUSED) {
      errno = err;
      return fail(os_error("connect " + socket.string()));
    }
    if (process != nullptr && !process->running())
      return fail("the process ended before its socket accepted a connection:\n" + process->stderr_text());
    if (Clock::now() >= deadline) return fail("no connection to " + socket.string() + " before the time limit");
    std::this_thread::sleep_for(10ms);
  }
}

IpcClient::IpcClient(IpcClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      next_id_(other.next_id_),
      buffer_(std::move(other.buffer_)),
      scanned_(other.scanned_),
      answers_(std::move(other.answers_)),
      events_(std::move(other.events_)) {}

IpcClient::~IpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> IpcClient::write_line(std::string line) {
  line += '\n';
  return send_bytes(line);
}

Result<std::string> IpcClient::take_line(Clock::time_point deadline) {
  for (;;) {
    // The buffer is searched before the deadline is checked, so a line already received is
    // returned even when time is up. With "ab" buffered and "c\nd" arriving, the search resumes at
    // 2, returns "abc" and leaves "d" with scanned_ back at 0.
    if (const auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("no line from the server before the time limit");
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return fail(os_error("poll"));
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew.
    if (r <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("recv"));
    }
    // closed_by_peer() compares against this exact text, so change both together.
    if (n == 0) return fail("the server closed the connection");
    // Set before the append, so that the next search covers just the new bytes.
    scanned_ = buffer_.size();
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Result<void> IpcClient::read_more(Clock::time_point deadline) {
  std::string line = TRY(take_line(deadline));
  // The server writes an event as {"event":NAME,"payload":...}.
  constexpr std::string_view event_head = R"({"event":)";
  constexpr std::string_view payload_head = R"(,"payload":)";
  if (line.starts_with(event_head)) {
    // Only the text between the two heads is parsed: for {"event":"tick","payload":1} that is
    // "tick" with its quotes. A line that does not fit this shape falls through to the full parse.
    const auto end = line.find(payload_head, event_head.size());
    const auto name = end == std::string::npos
                          ? nlohmann::json()
                          : nlohmann::json::parse(line.substr(event_head.size(), end - event_head.size()), nullptr, false);
    if (name.is_string()) {
      events_.push_back(EventLine{name.get<std::string>(), std::move(line)});
      return {};
    }
  }
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("the server sent a line that is not a JSON object: " + line);
  // A line with both an event and an id counts as an answer.
  if (value.contains("event") && !value.contains("id")) {
    const nlohmann::json& name = value["event"];
    events_.push_back(EventLine{name.is_string() ? name.get<std::string>() : name.dump(), std::move(line)});
  } else {
    answers_.push_back(Line{std::move(value), line});
  }
  return {};
}

Result<std::string> IpcClient::next_line(std::chrono::milliseconds timeout) {
  return take_line(Clock::now() + timeout);
}

Result<Answer> IpcClient::request(nlohmann::json request, std::chrono::milliseconds timeout) {
  const std::int64_t id = next_id_++;
  request["id"] = id;
  TRY(write_line(request.dump()));
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      // Answers to other requests stay queued, so replies may come in any order.
      if (it->value["id"] != id) continue;
      Line line = std::move(*it);
      answers_.erase(it);
      // nlohmann::json sorts object members by name, so the text is parsed a second time to keep
      // their order: {"b":1,"a":2} stays so in Answer::text, while value would print a first.
      const auto in_order = nlohmann::ordered_json::parse(line.text);
      if (line.value.contains("ok")) return Answer{true, std::move(line.value["ok"]), in_order["ok"].dump()};
      if (line.value.contains("err")) return Answer{false, std::move(line.value["err"]), in_order["err"].dump()};
      return fail("an answer with neither ok nor err: " + line.text);
    }
    TRY(read_more(deadline));
  }
}

Result<Answer> IpcClient::call(std::string_view cmd, const nlohmann::json& args, std::string_view window,
                               std::chrono::milliseconds timeout) {
  return request({{"window", window}, {"cmd", cmd}, {"args", args}}, timeout);
}

Result<Answer> IpcClient::call_bytes(std::string_view cmd, std::span<const std::uint8_t> bytes,
                                     std::string_view window) {
  return request({{"window", window}, {"cmd", cmd}, {"bytes", codec::base64_encode(bytes)}});
}

Result<void> IpcClient::attach(std::string_view window) {
  auto answer = TRY(request({{"window", window}}));
  if (!answer.ok) return fail("attach refused: " + answer.value.dump());
  return {};
}

Result<nlohmann::json> IpcClient::send_raw(std::string_view line) {
  TRY(write_line(std::string(line)));
  // An answer already queued is returned first, so this matches the line sent only when no earlier
  // answer is outstanding.
  return next_answer();
}

Result<void> IpcClient::send_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the test.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("send"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<nlohmann::json> IpcClient::next_answer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (answers_.empty()) TRY(read_more(deadline));
  nlohmann::json answer = std::move(answers_.front().value);
  answers_.pop_front();
  return answer;
}

void IpcClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

Result<nlohmann::json> IpcClient::wait_event(std::string_view name, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Events are taken oldest first, and each is handed out once.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->name != name) continue;
      nlohmann::json line = nlohmann::json::parse(it->text, nullptr, false);
      if (line.is_discarded() || !line.is_object())
        return fail("the server sent an event that is not a JSON object: " + it->text);
      events_.erase(it);
      return std::move(line["payload"]);
    }
    TRY(read_more(deadline));
  }
}

bool IpcClient::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Lines that arrive while waiting are queued as usual. The loop ends at the first failure, and
    // a time limit or another read error gives false.
    auto r = read_more(deadline);
    if (!r) return r.error().message() == "the server closed the connection";
  }
}

}  // namespace quenlo::test_support
