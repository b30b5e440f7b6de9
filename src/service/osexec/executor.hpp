#pragma once
// Runs a short command to its end and collects what it wrote.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::service::osexec::executor {

struct SimpleCommandOutput {
  std::string stdout;  // UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr;
  std::int32_t code = -1;  // the exit code, -1 when the process did not exit by itself
  bool success = false;    // exited with code 0
};

struct CollectOptions {
  // When the run (the process and both pipes) has not ended by then, the
  // child's process group is killed and the run reports code -1 with what was
  // read so far. None: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // Bytes kept of each stream; the rest is read and dropped, so a flood of
  // output neither blocks the child nor fills the memory. None: everything.
  std::optional<std::size_t> max_stream_bytes;
};

// A trial run of an executable (a dependency's validation, an extension's
// healthcheck): a hung or chatty program must not hold its caller for ever.
inline constexpr CollectOptions kTrialRunOptions{std::chrono::seconds(30), std::size_t{1} << 20};

// Starts the program as process::spawn does, reads both pipes at once to
// their ends and waits for the process, within the options' bounds.
// Failures: "executor-execute-command-failed " + program (start) or
// "executor-execute-command-wait-failed " + program (reading or waiting).
runtime::Task<Result<SimpleCommandOutput>> run_and_collect_output(std::string program, std::vector<std::string> args,
                                                                  CollectOptions options = {});

}  // namespace quenlo::service::osexec::executor
