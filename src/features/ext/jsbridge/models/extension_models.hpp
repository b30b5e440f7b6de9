#pragma once
// The records that cross the bridge between the program and an extension:
// the execution context handed to every method, the job's input parameters,
// a process's output line and exit, and the extension's answers to them.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "features/mf/types/media.hpp"

namespace quenlo::features::ext::jsbridge::models {

// What the environment reports on this platform.
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kOsArch = "x86_64";

struct ExecutionEnvironment {
  std::string osName{kOsName};
  std::string osVersion;
  std::string osArch{kOsArch};
  std::optional<std::string> temporaryDirectory;
  std::uint64_t jobIterationIndex = 0;
  bool operator==(const ExecutionEnvironment&) const = default;
};
template <class = void>
auto describe(codec::of<ExecutionEnvironment>) {
  using E = ExecutionEnvironment;
  return codec::record("ExecutionEnvironment", codec::field("osName", &E::osName),
                       codec::field("osVersion", &E::osVersion), codec::field("osArch", &E::osArch),
                       codec::field("temporaryDirectory", &E::temporaryDirectory),
                       codec::field("jobIterationIndex", &E::jobIterationIndex));
}

struct UserSettings {
  bool hardwareAccelerationEnabled = false;
  bool debugModeEnabled = false;
  bool retryLargerOutputsEnabled = false;
  bool operator==(const UserSettings&) const = default;
};
template <class = void>
auto describe(codec::of<UserSettings>) {
  using U = UserSettings;
  return codec::record("UserSettings", codec::field("hardwareAccelerationEnabled", &U::hardwareAccelerationEnabled),
                       codec::field("debugModeEnabled", &U::debugModeEnabled),
                       codec::field("retryLargerOutputsEnabled", &U::retryLargerOutputsEnabled));
}

struct FilesParams {
  std::string inputFilePath;
  std::string inputFileExtension;
  std::uint64_t inputFileSize = 0;
  std::string outputDirectory;
  std::string outputFileName;
  bool operator==(const FilesParams&) const = default;
};
template <class = void>
auto describe(codec::of<FilesParams>) {
  using F = FilesParams;
  return codec::record("FilesParams", codec::field("inputFilePath", &F::inputFilePath),
                       codec::field("inputFileExtension", &F::inputFileExtension),
                       codec::field("inputFileSize", &F::inputFileSize),
                       codec::field("outputDirectory", &F::outputDirectory),
                       codec::field("outputFileName", &F::outputFileName));
}

struct Stage {
  std::string id;
  std::string executableId;
  bool operator==(const Stage&) const = default;
};
template <class = void>
auto describe(codec::of<Stage>) {
  return codec::record("Stage", codec::field("id", &Stage::id), codec::field("executableId", &Stage::executableId));
}

// ---------------------------------------------------------------- process output and exit

enum class OutputStream : std::uint8_t { Stdout, Stderr };

// One line of a stage process's output.
struct ProcessOutput {
  OutputStream stream = OutputStream::Stdout;
  std::string line;
  bool operator==(const ProcessOutput&) const = default;
};
Result<ProcessOutput> read_process_output(const codec::Input& in);
void write_process_output(codec::Writer& w, const ProcessOutput& value);
template <class = void>
auto describe(codec::of<ProcessOutput>) {
  return codec::custom<ProcessOutput>(read_process_output, write_process_output);
}

namespace exit_output {
struct Code {
  std::int32_t code = 0;
  bool operator==(const Code&) const = default;
};
template <class = void>
auto describe(codec::of<Code>) { return codec::record("Code", codec::field("code", &Code::code)); }
struct Signal {
  std::int32_t signal = 0;
  bool operator==(const Signal&) const = default;
};
template <class = void>
auto describe(codec::of<Signal>) { return codec::record("Signal", codec::field("signal", &Signal::signal)); }
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
template <class = void>
auto describe(codec::of<Failed>) { return codec::record("Error", codec::field("error", &Failed::error)); }
}  // namespace exit_output

// How a stage process ended.
using ExitOutput = std::variant<exit_output::Code, exit_output::Signal, exit_output::Failed>;
namespace exit_output {
template <class = void>
auto describe(codec::of<ExitOutput>) {
  return codec::tagged("type", "ExitOutput", codec::variant<Code>("code"), codec::variant<Signal>("signal"),
                       codec::variant<Failed>("error"));
}
}  // namespace exit_output

// ---------------------------------------------------------------- answers of the callbacks

namespace on_new_line {
struct Skip {
  bool operator==(const Skip&) const = default;
};
struct ProgressIndeterminate {
  bool operator==(const ProgressIndeterminate&) const = default;
};
struct Progress {
  float percentage = 0;
  bool operator==(const Progress&) const = default;
};
// Any JSON number, taken as the nearest 32-bit float; magnitudes beyond the
// float range are bounded to the largest finite float so that a percentage is
// always finite (and a trace holding it stays readable).
Result<float> read_percentage(const codec::Input& in);
void write_percentage(codec::Writer& w, const float& value);
template <class = void>
auto describe(codec::of<Progress>) {
  return codec::record("Progress",
                       codec::field("percentage", &Progress::percentage).with(read_percentage, write_percentage));
}
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
template <class = void>
auto describe(codec::of<Failed>) { return codec::record("Error", codec::field("error", &Failed::error)); }
}  // namespace on_new_line

// The extension's answer to one output line.
using OnNewLineResult = std::variant<on_new_line::Skip, on_new_line::ProgressIndeterminate, on_new_line::Progress,
                                     on_new_line::Failed>;
namespace on_new_line {
template <class = void>
auto describe(codec::of<OnNewLineResult>) {
  return codec::tagged("type", "OnNewLineResult", codec::variant<Skip>("skip"),
                       codec::variant<ProgressIndeterminate>("progressIndeterminate"),
                       codec::variant<Progress>("progress"), codec::variant<Failed>("error"));
}
}  // namespace on_new_line

namespace on_exit {
struct Complete {
  bool operator==(const Complete&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
template <class = void>
auto describe(codec::of<Failed>) { return codec::record("Error", codec::field("error", &Failed::error)); }
}  // namespace on_exit

// The extension's answer to the end of a process.
using OnExitResult = std::variant<on_exit::Complete, on_exit::Failed>;
namespace on_exit {
template <class = void>
auto describe(codec::of<OnExitResult>) {
  return codec::tagged("type", "OnExitResult", codec::variant<Complete>("complete"), codec::variant<Failed>("error"));
}
}  // namespace on_exit

// ---------------------------------------------------------------- the execution context

// The `output` member: a line for onNewLine or an end for onExit, written as
// whichever it holds (the two unions' tags do not overlap).
using LineOrExit = std::variant<ProcessOutput, ExitOutput>;
template <class = void>
auto describe(codec::of<LineOrExit>) { return codec::untagged<ProcessOutput, ExitOutput>("ContextOutput"); }
struct ContextOutput {
  LineOrExit value;
  bool operator==(const ContextOutput&) const = default;
};
template <class = void>
auto describe(codec::of<ContextOutput>) { return codec::transparent(&ContextOutput::value); }

struct ExecutionContext {
  std::optional<std::map<std::string, nlohmann::json>> variables;
  ExecutionEnvironment environment;
  UserSettings userSettings;
  std::optional<FilesParams> filesParams;
  std::optional<nlohmann::json> params;
  std::optional<Stage> stage;
  std::optional<std::map<std::string, std::string>> files;
  std::optional<ContextOutput> output;

  // The JavaScript form: compact text, members in declaration order, absent
  // members as null, JSON values with their keys ascending. Cannot fail.
  std::string to_js_text() const;
  // The trace form: one JSON object per record, keys ascending at every level.
  static Result<nlohmann::json> to_json_value(std::span<const ExecutionContext> contexts);

  bool operator==(const ExecutionContext&) const = default;
};
template <class = void>
auto describe(codec::of<ExecutionContext>) {
  using C = ExecutionContext;
  return codec::record("ExecutionContext", codec::field("variables", &C::variables),
                       codec::field("environment", &C::environment), codec::field("userSettings", &C::userSettings),
                       codec::field("filesParams", &C::filesParams), codec::field("params", &C::params),
                       codec::field("stage", &C::stage), codec::field("files", &C::files),
                       codec::field("output", &C::output));
}

// ---------------------------------------------------------------- input parameters

// A job's input parameters; `params` of the execution context is their JSON form.
struct InputParams {
  std::string id;
  FilesParams filesParams;
  mf::MediaType mediaType = mf::MediaType::Video;
  nlohmann::json presetsGlobal;    // the media type's global presets
  nlohmann::json presetsOverride;  // the file's presets override

  // The global presets merged with the file's override.
  nlohmann::json merged_presets() const;
  // {filesParams, id, mediaType, presets}; with `merged_only` false also
  // presetsGlobal and presetsOverride. Keys ascending.
  Result<nlohmann::json> to_json(bool merged_only) const;
};

// The override applied to the base as a JSON Merge Patch (RFC 7396); a null
// base gives the override and a null override the base. Never fails.
nlohmann::json merge_override(nlohmann::json base, nlohmann::json override_value);

// ---------------------------------------------------------------- answers
// The records an extension answers with: its executables, its stages and
// stage files, and its metadata. Read strictly from the JSON text of the
// settled value and written back in declaration order for the trace.
struct ExecutableSpecHealthcheck {
  std::int32_t exitCode = 0;
  std::vector<std::string> args;
  std::optional<std::string> combinedOutputRegex;
  bool operator==(const ExecutableSpecHealthcheck&) const = default;
};
template <class = void>
auto describe(codec::of<ExecutableSpecHealthcheck>) {
  using H = ExecutableSpecHealthcheck;
  return codec::record("ExecutableSpecHealthcheck", codec::field("exitCode", &H::exitCode),
                       codec::field("args", &H::args), codec::field("combinedOutputRegex", &H::combinedOutputRegex));
}

struct ExecutableSpec {
  std::string absolutePath;
  ExecutableSpecHealthcheck healthcheck;
  bool operator==(const ExecutableSpec&) const = default;
};
template <class = void>
auto describe(codec::of<ExecutableSpec>) {
  using E = ExecutableSpec;
  return codec::record("ExecutableSpec", codec::field("absolutePath", &E::absolutePath),
                       codec::field("healthcheck", &E::healthcheck));
}

using Executables = std::map<std::string, ExecutableSpec>;

namespace stages_file {
struct Output {
  std::string nameWithExtension;
  bool operator==(const Output&) const = default;
};
template <class = void>
auto describe(codec::of<Output>) {
  return codec::record("Output", codec::field("nameWithExtension", &Output::nameWithExtension));
}
struct Temporary {
  std::string nameWithExtension;
  bool operator==(const Temporary&) const = default;
};
template <class = void>
auto describe(codec::of<Temporary>) {
  return codec::record("Temporary", codec::field("nameWithExtension", &Temporary::nameWithExtension));
}
}  // namespace stages_file

// A file that the stages produce (a result of the job) or share (an intermediate).
using StagesFile = std::variant<stages_file::Output, stages_file::Temporary>;
namespace stages_file {
template <class = void>
auto describe(codec::of<StagesFile>) {
  return codec::tagged("type", "StagesFile", codec::variant<Output>("output"), codec::variant<Temporary>("temporary"));
}
}  // namespace stages_file

struct Stages {
  std::vector<Stage> stages;
  std::map<std::string, StagesFile> files;
  bool operator==(const Stages&) const = default;
};
template <class = void>
auto describe(codec::of<Stages>) {
  return codec::record("Stages", codec::field("stages", &Stages::stages), codec::field("files", &Stages::files));
}

struct Metadata {
  std::string name;
  std::uint64_t version = 0;
  std::string description;
  std::optional<std::string> url;
  mf::MediaType supportedMediaType = mf::MediaType::Video;
  bool operator==(const Metadata&) const = default;
};
template <class = void>
auto describe(codec::of<Metadata>) {
  using M = Metadata;
  return codec::record("Metadata", codec::field("name", &M::name), codec::field("version", &M::version),
                       codec::field("description", &M::description), codec::field("url", &M::url),
                       codec::field("supportedMediaType", &M::supportedMediaType));
}

}  // namespace quenlo::features::ext::jsbridge::models
