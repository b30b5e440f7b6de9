#pragma once
// Long-running child processes whose output is consumed line by line while
// they run, and which can be killed at any time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace quenlo::service::osexec::process {

// How a process ended.
struct ExitCode {
  std::int32_t code;  // 0 to 255: the process exited by itself
  bool operator==(const ExitCode&) const = default;
};
struct ExitSignal {
  std::int32_t signal;  // the signal that ended (or stopped) it
  bool operator==(const ExitSignal&) const = default;
};
struct ExitError {
  std::string error;  // waiting for or killing the process failed, or an unknown status
  bool operator==(const ExitError&) const = default;
};
using ExitOutput = std::variant<ExitCode, ExitSignal, ExitError>;

struct Stdout {
  std::string line;
};
struct Stderr {
  std::string line;
};
struct Exit {
  ExitOutput exit;
  bool killed = false;  // ended because of a kill request or because every handle was dropped
};
// Lines of both pipes in arrival order, then exactly one Exit, after the
// last line of both pipes.
using ProcessEvent = std::variant<Stdout, Stderr, Exit>;

// Lines of one pipe that one read completed (a few thousand at most), in
// order, without their terminators (invalid UTF-8 replaced by U+FFFD).
struct Lines {
  bool from_stdout = true;
  std::span<const std::string_view> lines;  // never empty
};
// What a batch receive hands over: lines, then at the end the Exit alone.
using Batch = std::variant<Lines, Exit>;

struct KillRequest {};

class Process;
Result<Process> spawn(const std::string& program, const std::vector<std::string>& args);

// Everything a process produces. The pipe readers hand over what their reads
// brought and the lines are split out here, so a fast producer costs a
// wake-up per read rather than per line; recv_batch() hands over the lines
// of a read together, as views into what was read, so a line costs its
// split and nothing more. The two ways of receiving may be mixed: each takes
// up where the other left off.
class Events {
 public:
  Events(Events&&) noexcept;
  Events& operator=(Events&&) noexcept;
  ~Events();

  // The next event; nullopt once everything has been delivered. The object
  // must outlive the returned task.
  runtime::Task<std::optional<ProcessEvent>> recv();
  // The next lines of a read (or what recv() left of them), or the Exit;
  // nullopt once everything has been delivered. The lines' views stay valid
  // until the next receive. The object must outlive the returned task.
  runtime::Task<std::optional<Batch>> recv_batch();
  // Whether the next receive would answer without waiting.
  bool ready() const;

 private:
  struct Delivery;
  friend Result<Process> spawn(const std::string& program, const std::vector<std::string>& args);
  explicit Events(std::unique_ptr<Delivery> delivery);

  static runtime::Task<bool> next_read(Delivery& d);

  std::unique_ptr<Delivery> delivery_;
};

class Process {
 public:
  // Kill requests to the process's wait task. When every sender is gone
  // (every handle dropped) the process is killed.
  runtime::Sender<KillRequest> control;
  // Everything the process produces; nothing (closed) once all is delivered.
  Events events;

  // Asks for the process (and the process group it leads) to be killed and
  // returns once the request is queued. Does nothing once the process has
  // been reported.
  runtime::Task<void> kill() const;
};

// Starts `program` (looked up in PATH when it has no slash) with `args`,
// without a shell. The child gets its own process group, standard input from
// /dev/null, SIGPIPE at its default and no other inherited descriptors, and
// is killed when the program ends, however it ends; both output pipes are
// read by tasks that are already running on return.
// Failure: "executor-start-command-failed: " + program over the system's error.
Result<Process> spawn(const std::string& program, const std::vector<std::string>& args);

}  // namespace quenlo::service::osexec::process
