#pragma once
// Test helpers that drive the real program from outside: start the binary
// with a chosen environment, and talk to its headless IPC socket.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quenlo::test_support {

using namespace std::chrono_literals;

// Safety limit for every wait; tests never assert on durations.
inline constexpr std::chrono::milliseconds default_timeout = 30s;

// A private directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessOptions {
  std::filesystem::path exe;
  std::vector<std::string> args;
  // Changes to the test's own environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Where the child's standard error goes; empty: inherited.
  std::filesystem::path stderr_file;
  // The child's working directory; empty: the test's.
  std::filesystem::path cwd;
};

// A child process. Destroying it while it runs kills it (SIGKILL) and reaps it.
class ChildProcess {
 public:
  static Result<ChildProcess> start(const ProcessOptions& options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running();
  bool signal(int sig);
  // The exit status, or minus the signal number that ended it; nullopt when
  // it is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = default_timeout);
  // What the child wrote to standard error so far (with stderr_file set).
  std::string stderr_text() const;
  // Waits until standard error holds `text`; false when the child ended or
  // `timeout` passed first.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = default_timeout);

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stderr_file_;
};

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
long process_status_kib(pid_t pid, std::string_view field);

// One answer of the program: ok with the value, or err with the text as a JSON string.
struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string text;  // the value as JSON text, members in the order they arrived
  std::string error() const { return ok || !value.is_string() ? std::string() : value.get<std::string>(); }
};

// A client of the headless IPC socket (JSON lines; see
// src/shell/headless/ipc_server.hpp). Not thread-safe; one per thread.
class IpcClient {
 public:
  // Connects, retrying while the socket is not there yet; gives up early
  // when `process` (optional) has ended.
  static Result<IpcClient> connect(const std::filesystem::path& socket,
                                   std::chrono::milliseconds timeout = default_timeout,
                                   ChildProcess* process = nullptr);
  IpcClient(IpcClient&& other) noexcept;
  IpcClient& operator=(IpcClient&&) = delete;
  ~IpcClient();

  // Calls a command from `window` and waits for its answer.
  // `timeout` is a safety limit, for the few calls that take long under load.
  Result<Answer> call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object(),
                      std::string_view window = "main", std::chrono::milliseconds timeout = default_timeout);
  Result<Answer> call_bytes(std::string_view cmd, std::span<const std::uint8_t> bytes,
                            std::string_view window = "main");
  // Names a window without calling anything, so that its events arrive here.
  Result<void> attach(std::string_view window);
  // Sends one line as is (a newline is added) and returns the next answer
  // line that arrives, whole ({"id":..,"ok"|"err":..}).
  Result<nlohmann::json> send_raw(std::string_view line);
  // Sends bytes as they are, without waiting for anything (pipelining).
  Result<void> send_bytes(std::string_view bytes);
  // The next answer line, whole, in the order they arrive.
  Result<nlohmann::json> next_answer(std::chrono::milliseconds timeout = default_timeout);
  // The next line as it came, not parsed (for answers too big to parse
  // cheaply); lines already parsed by the calls above are not seen again.
  Result<std::string> next_line(std::chrono::milliseconds timeout = default_timeout);
  // Ends our writing side only: the server sees the end of input.
  void shutdown_write();
  // The payload of the next event called `name`; events of other names stay
  // queued for later waits.
  Result<nlohmann::json> wait_event(std::string_view name, std::chrono::milliseconds timeout = default_timeout);
  // True when the server closed the connection (reads end of input) within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout = default_timeout);

 private:
  explicit IpcClient(int fd) : fd_(fd) {}
  Result<void> write_line(std::string line);
  Result<Answer> request(nlohmann::json request, std::chrono::milliseconds timeout = default_timeout);
  // Reads one more line into the queues; fails at the deadline or end of input.
  Result<void> read_more(std::chrono::steady_clock::time_point deadline);
  // Takes the next whole line from the socket, unparsed.
  Result<std::string> take_line(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::int64_t next_id_ = 1;
  std::string buffer_;
  std::size_t scanned_ = 0;  // buffer_ holds no newline before this
  struct Line {
    nlohmann::json value;
    std::string text;
  };
  std::deque<Line> answers_;
  // An event's name and its line, parsed only when waited for: the list
  // states of a long queue are megabytes each.
  struct EventLine {
    std::string name;
    std::string text;
  };
  std::deque<EventLine> events_;
};

}  // namespace quenlo::test_support
