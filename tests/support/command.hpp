#pragma once
// Running a shell command from a test and keeping what it printed.
// Header-only so that header-only fixtures can use it without a link change.
#include <cstdio>
#include <optional>
#include <string>

namespace quenlo::test_support {

struct CommandResult {
  std::string output;  // standard output only, unless the command redirects
  int status = -1;     // as pclose gives it; -1 when the command could not start
  bool ok() const { return status == 0; }
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) result.output.append(buf, n);
  result.status = ::pclose(pipe);
  return result;
}

// The output of a command that succeeded; nothing otherwise.
inline std::optional<std::string> command_output(const std::string& command) {
  auto result = run_command(command);
  if (!result.ok()) return std::nullopt;
  return std::move(result.output);
}

// Whether `name` is a command the shell finds (tests that compare with an
// outside tool skip without it).
inline bool have_command(const std::string& name) {
  return command_output("command -v " + name + " >/dev/null 2>&1 && echo yes").value_or("") == "yes\n";
}

}  // namespace quenlo::test_support
