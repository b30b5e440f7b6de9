#pragma once
// Runs a short command to its end and collects what it wrote.
#include <cstdint>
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

// Starts the program as process::spawn does, reads both pipes at once to
// their ends and waits for the process. No time limit.
// Failures: "executor-execute-command-failed " + program (start) or
// "executor-execute-command-wait-failed " + program (reading or waiting).
runtime::Task<Result<SimpleCommandOutput>> run_and_collect_output(std::string program,
                                                                  std::vector<std::string> args);

}  // namespace quenlo::service::osexec::executor
