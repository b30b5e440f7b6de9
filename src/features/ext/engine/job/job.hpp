/*
 * Defines a job as exactly one of five states, each a plain record with just the fields that state
 * has, together with the stage, progress, error kind and output records they are built from. Every
 * state repeats the id and input path, so a job can be identified without knowing its state.
 * Beside each type stands a `describe` overload that gives the codec its field or variant names;
 * renaming a member leaves the written form alone, while changing a quoted name alters it. Two
 * equalities exist side by side, a full one and a looser one for detecting changes.
 */
#pragma once
// A job's state and its parts, as the engine stores them, records them in
// traces and hands them to the media-files side.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "features/tag_only/tag_only.hpp"

namespace quenlo::features::ext::engine {

// A step in a job's course. Equality covers all four fields, so moving from index 1 to 2 under the
// same id makes a different stage, and `Job::eq` then sees a running job as changed.
struct JobStage {
  std::string id;
  std::uint64_t stageIndex = 0;
  // Zero for several of the engine's own stages, such as the preflight and the output placement,
  // so a share computed from index and total has to check for zero first.
  std::uint64_t totalStages = 0;
  // Absent when no extension is involved, as in the preflight; an absent name and an empty one
  // compare as different.
  std::optional<std::string> extensionName;

  bool operator==(const JobStage&) const = default;

  // The engine's own stages.
  static JobStage preflight();
  // The only one of these builders that takes the total from its caller; the index still starts at
  // 0.
  static JobStage output_path_preflight(std::uint64_t total_stages, std::string extension_name);
  static JobStage output_size_check(std::string extension_name);
  static JobStage completed(std::string extension_name);
  // Taking the outputs to the user, after the last attempt.
  static JobStage output_placement(std::string extension_name);
  // Stands in where an error has no stage of its own, since a failed job's stage field is not
  // optional.
  static JobStage error_without_stage();

  // {"id","stageIndex","totalStages","extensionName"} in this order, the name
  // null when absent.
  static Result<nlohmann::ordered_json> to_json_value(const JobStage& stage);
};
// A function template, like the other overloads here, so its definition may stand in a header that
// many sources include.
template <class = void>
auto describe(codec::of<JobStage>) {
  return codec::record("JobStage", codec::field("id", &JobStage::id), codec::field("stageIndex", &JobStage::stageIndex),
                       codec::field("totalStages", &JobStage::totalStages),
                       codec::field("extensionName", &JobStage::extensionName));
}

// Progress of a running job: indeterminate, or a percentage.
struct Indeterminate {
  // With no members to compare, two of these are always equal.
  bool operator==(const Indeterminate&) const = default;
};
using JobProgress = std::variant<Indeterminate, float>;
template <class = void>
auto describe(codec::of<JobProgress>) {
  return codec::external("JobProgress", codec::variant<Indeterminate>("indeterminate"),
                         codec::variant<float>("determinate"));
}

// The values are positions in two name tables, the trace names below and the analytics names in
// the source file. They must stay gapless from 0, and a new kind needs an entry at the same
// position in both tables; looking up a value past the end throws.
enum class JobErrorKind : std::uint8_t {
  InputFileUnavailable = 0,
  InputFileUnreadable = 1,
  OutputDirectoryUnavailable = 2,
  OutputWouldReplaceInput = 3,
  InvalidOutputFormat = 4,
  InvalidFrameRate = 5,
  InvalidToolArguments = 6,
};

// "inputFileUnavailable" and so on.
std::string_view trace_name(JobErrorKind kind);
// "input_file_unavailable" and so on.
std::string_view analytics_name(JobErrorKind kind);

}  // namespace quenlo::features::ext::engine

// Written outside the engine namespace because a specialization has to be declared in a namespace
// that encloses its template. It also has to come before the `describe` overload that uses it, or
// the primary template would be picked.
template <>
struct quenlo::features::tag_only::TagOnly<quenlo::features::ext::engine::JobErrorKind> {
  static constexpr std::string_view key = "type";
  static constexpr std::string_view name = "JobErrorKind";
  static constexpr std::array<std::string_view, 7> names{
      "inputFileUnavailable", "inputFileUnreadable", "outputDirectoryUnavailable", "outputWouldReplaceInput",
      "invalidOutputFormat",  "invalidFrameRate",    "invalidToolArguments"};
};

namespace quenlo::features::ext::engine {

template <class = void>
auto describe(codec::of<JobErrorKind>) { return tag_only::description<JobErrorKind>(); }

struct OutputFileInfo {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const OutputFileInfo&) const = default;
};
template <class = void>
auto describe(codec::of<OutputFileInfo>) {
  return codec::record("OutputFileInfo", codec::field("path", &OutputFileInfo::path),
                       codec::field("size", &OutputFileInfo::size));
}

struct JobSharedValues {
  std::string input_file_path;
  // Absent and empty are different values: a job with no list does not equal one whose list has no
  // entries.
  std::optional<std::vector<OutputFileInfo>> output_files;
  bool operator==(const JobSharedValues&) const = default;
};
template <class = void>
auto describe(codec::of<JobSharedValues>) {
  return codec::record("JobSharedValues", codec::field("input_file_path", &JobSharedValues::input_file_path),
                       codec::field("output_files", &JobSharedValues::output_files));
}

// One of five states. Member-wise == compares everything; `eq` is the
// change-detection equality of the jobs table.
struct Job {
  // Has the same fields as Pending but is a type of its own, so the variant can tell the two
  // apart.
  struct Queued {
    std::string id;
    std::string input_file_path;
    bool operator==(const Queued&) const = default;
  };
  struct Pending {
    std::string id;
    std::string input_file_path;
    bool operator==(const Pending&) const = default;
  };
  struct Running {
    std::string id;
    std::string input_file_path;
    JobProgress progress;
    JobStage stage;
    bool operator==(const Running&) const = default;
  };
  // The job task fills this by position, so the order of the fields is part of its use: a new
  // field belongs at the end, with a default, as `warning` has.
  struct Completed {
    std::string id;
    std::string input_file_path;
    JobStage stage;
    std::optional<JobSharedValues> shared_values;
    // None when no duration is known; `Job::eq` ignores it.
    std::optional<std::uint64_t> duration_millis;
    // A later step that failed once the outputs were in place.
    std::optional<std::string> warning = std::nullopt;
    bool operator==(const Completed&) const = default;
  };
  // Also filled by position. The first three fields are all strings, so swapping two of them would
  // still compile and put the path where the message belongs.
  struct Error {
    std::string id;
    std::string input_file_path;
    std::string error;
    // None for a failure that fits no listed kind; the message in `error` is there either way.
    std::optional<JobErrorKind> error_kind;
    JobStage stage;
    std::vector<std::string> relevant_stdout;
    std::vector<std::string> relevant_stderr;
    std::optional<std::uint64_t> duration_millis;
    bool operator==(const Error&) const = default;
  };
  using State = std::variant<Queued, Pending, Running, Completed, Error>;

  State state;

  // Works in every state because each alternative has a member of this name; a new state needs one
  // too, or the visit does not compile.
  const std::string& id() const;
  const std::string& input_file_path() const;

  // Not a true equality: a queued job does not even equal itself, so this must not serve for
  // lookups or for removing duplicates. Use == for those.
  static bool eq(const Job& a, const Job& b);
  bool operator==(const Job&) const = default;
};

template <class = void>
auto describe(codec::of<Job::Queued>) {
  return codec::record("Queued", codec::field("id", &Job::Queued::id),
                       codec::field("input_file_path", &Job::Queued::input_file_path));
}
template <class = void>
auto describe(codec::of<Job::Pending>) {
  return codec::record("Pending", codec::field("id", &Job::Pending::id),
                       codec::field("input_file_path", &Job::Pending::input_file_path));
}
template <class = void>
auto describe(codec::of<Job::Running>) {
  using R = Job::Running;
  return codec::record("Running", codec::field("id", &R::id), codec::field("input_file_path", &R::input_file_path),
                       codec::field("progress", &R::progress), codec::field("stage", &R::stage));
}
template <class = void>
auto describe(codec::of<Job::Completed>) {
  using C = Job::Completed;
  return codec::record("Completed", codec::field("id", &C::id), codec::field("input_file_path", &C::input_file_path),
                       codec::field("stage", &C::stage), codec::field("shared_values", &C::shared_values),
                       codec::field("duration_millis", &C::duration_millis),
                       codec::field("warning", &C::warning).omitted_when_empty());
}
template <class = void>
auto describe(codec::of<Job::Error>) {
  using E = Job::Error;
  return codec::record("Error", codec::field("id", &E::id), codec::field("input_file_path", &E::input_file_path),
                       codec::field("error", &E::error), codec::field("error_kind", &E::error_kind),
                       codec::field("stage", &E::stage), codec::field("relevant_stdout", &E::relevant_stdout),
                       codec::field("relevant_stderr", &E::relevant_stderr),
                       codec::field("duration_millis", &E::duration_millis));
}
// Takes its tags from the strings here and not from the variant's order, but each alternative of
// `State` needs its own entry.
template <class = void>
auto describe(codec::of<Job::State>) {
  return codec::external("Job", codec::variant<Job::Queued>("Queued"), codec::variant<Job::Pending>("Pending"),
                         codec::variant<Job::Running>("Running"), codec::variant<Job::Completed>("Completed"),
                         codec::variant<Job::Error>("Error"));
}

Result<Job> read_job(const codec::Input& in);
void write_job(codec::Writer& w, const Job& job);
// A job is written as its state alone, with no level for the `state` member.
template <class = void>
auto describe(codec::of<Job>) { return codec::custom<Job>(read_job, write_job); }

}  // namespace quenlo::features::ext::engine
