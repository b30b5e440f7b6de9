#pragma once
// The trial run of an extension before it is installed: it is loaded into a
// fresh instance and driven the way a job would drive it, on a sample input
// that does not exist. Its metadata, variables and executables are checked,
// the executables health-checked, the stages and every stage's command line
// asked for, and one output line and one exit fed back. No stage process
// starts. Nothing is stored; the temporary directory stays.
#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/storage/extension.hpp"
#include "features/mf/types/media.hpp"
#include "runtime/task.hpp"
#include "service/osexec/executor.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::management::validator {

// An executable and the arguments the extension would run it with.
struct ExampleExecution {
  std::string executable;
  std::vector<std::string> args;
  bool operator==(const ExampleExecution&) const = default;
};
template <class = void>
auto describe(codec::of<ExampleExecution>) {
  return codec::record("ExampleExecution", codec::field("executable", &ExampleExecution::executable),
                       codec::field("args", &ExampleExecution::args));
}

namespace outcome {
struct Valid {
  std::vector<ExampleExecution> examples;
  bool operator==(const Valid&) const = default;
};
struct Warning {
  std::string details;
  std::vector<ExampleExecution> examples;
  bool operator==(const Warning&) const = default;
};
struct Error {
  std::string details;  // the failing step's id alone
  bool operator==(const Error&) const = default;
};
}  // namespace outcome
using ValidationOutcome = std::variant<outcome::Valid, outcome::Warning, outcome::Error>;

struct Options {
  // False for code nobody verified whose commands the user has not seen yet:
  // no health-check process runs, and each executable's health-check command
  // is listed after the stage examples instead.
  bool run_healthchecks = true;
  // Each JavaScript call, the module's loading included; past it the
  // instance is interrupted and the call's step fails.
  std::chrono::milliseconds js_deadline = std::chrono::seconds(10);
  service::osexec::executor::CollectOptions healthcheck_runs;
};
// The options of an import: health checks bounded as the health-check command bounds them.
Options default_options(bool run_healthchecks);

// "input.mp4", "input.jpg", "input.gif" or "input.pdf".
std::string_view sample_input_name(mf::MediaType type);
// "validate_extension_<SipHash-1-3 of the name and 0xFF>_<4 letters or digits>"
std::string temporary_directory_name(std::string_view extension_name);

// The metadata url: the WHATWG input clean-up (C0 controls and spaces at the
// ends removed, tabs and line breaks dropped), then an absolute URI whose
// scheme is https and which names a host. Blank text is refused first.
Result<void> check_metadata_url(std::string_view url);

// Never fails as an operation: every failure is outcome::Error.
runtime::Task<ValidationOutcome> validate_extension(shell::App& app, storage::Extension record, Options options);

}  // namespace quenlo::features::ext::management::validator
