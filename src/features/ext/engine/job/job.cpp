/*
 * Builds the stages the engine reports itself, names error kinds for traces and analytics, and
 * decides whether two snapshots of a job differ enough to count as a change. That decision first
 * compares which state each job is in, then selected fields of that state, with small helpers for
 * progress and shared values. Reading and writing a job go straight to its state variant.
 */
#include "features/ext/engine/job/job.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace quenlo::features::ext::engine {

namespace {

// Indexed by the kind's numeric value, so the order must follow the enum: OutputWouldReplaceInput
// is 3 and picks the fourth name. A slot left without a name would compile and yield an empty
// string.
constexpr std::array<std::string_view, 7> kAnalyticsNames{
    "input_file_unavailable", "input_file_unreadable", "output_directory_unavailable", "output_would_replace_input",
    "invalid_output_format",  "invalid_frame_rate",    "invalid_tool_arguments"};

// Percentages closer than 0.01 count as equal: 42.000 and 42.005 match, 42.00 and 42.02 do not.
// Going from indeterminate to a percentage is a difference whatever the number.
bool same_progress(const JobProgress& a, const JobProgress& b) {
  if (a.index() != b.index()) return false;
  if (std::holds_alternative<Indeterminate>(a)) return true;
  return std::abs(std::get<float>(a) - std::get<float>(b)) < 0.01f;
}

bool same_shared_values(const std::optional<JobSharedValues>& a, const std::optional<JobSharedValues>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // Output lists: both absent, or equal path and size at every position.
  return a->input_file_path == b->input_file_path && a->output_files == b->output_files;
}

}  // namespace

JobStage JobStage::preflight() { return {"preflight", 0, 0, std::nullopt}; }
JobStage JobStage::output_path_preflight(std::uint64_t total_stages, std::string extension_name) {
  return {"output_path_preflight", 0, total_stages, std::move(extension_name)};
}
JobStage JobStage::output_size_check(std::string extension_name) {
  return {"output_size_check", 0, 0, std::move(extension_name)};
}
JobStage JobStage::completed(std::string extension_name) { return {"completed", 0, 1, std::move(extension_name)}; }
JobStage JobStage::output_placement(std::string extension_name) {
  return {"output_placement", 0, 0, std::move(extension_name)};
}
JobStage JobStage::error_without_stage() { return {"ext-engine-error-without-stage", 0, 0, std::nullopt}; }

Result<nlohmann::ordered_json> JobStage::to_json_value(const JobStage& stage) {
  // Through the text, which keeps the declaration order.
  auto value = nlohmann::ordered_json::parse(codec::to_json_text(stage), nullptr, false);
  // The parse is told not to throw, so bad text arrives as a discarded value and becomes an error
  // here.
  if (value.is_discarded()) return fail("job-stage-json-value");
  return value;
}

std::string_view trace_name(JobErrorKind kind) {
  return tag_only::TagOnly<JobErrorKind>::names.at(static_cast<std::size_t>(kind));
}
std::string_view analytics_name(JobErrorKind kind) { return kAnalyticsNames.at(static_cast<std::size_t>(kind)); }

// The reference points into the current state and dangles once the job is given another state or
// destroyed.
const std::string& Job::id() const {
  return std::visit([](const auto& s) -> const std::string& { return s.id; }, state);
}
const std::string& Job::input_file_path() const {
  return std::visit([](const auto& s) -> const std::string& { return s.input_file_path; }, state);
}

bool Job::eq(const Job& a, const Job& b) {
  // Queued and Pending hold the same fields, so only the index tells them apart.
  if (a.state.index() != b.state.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using S = std::decay_t<decltype(x)>;
        // Cannot throw: the indices matched, so b holds the same alternative as a.
        const S& y = std::get<S>(b.state);
        if constexpr (std::is_same_v<S, Queued>) {
          return false;  // every store of a queued job counts as a change
        } else if constexpr (std::is_same_v<S, Pending>) {
          return x.id == y.id && x.input_file_path == y.input_file_path;
        } else if constexpr (std::is_same_v<S, Running>) {
          return x.id == y.id && x.input_file_path == y.input_file_path && x.stage == y.stage &&
                 same_progress(x.progress, y.progress);
        } else if constexpr (std::is_same_v<S, Completed>) {
          // The duration is left out: two completed jobs that differ only there are equal.
          return x.id == y.id && x.input_file_path == y.input_file_path && x.stage == y.stage &&
                 same_shared_values(x.shared_values, y.shared_values) && x.warning == y.warning;
        } else {
          // The captured output and the duration do not take part either.
          return x.id == y.id && x.input_file_path == y.input_file_path && x.error == y.error &&
                 x.error_kind == y.error_kind && x.stage == y.stage;
        }
      },
      a.state);
}

Result<Job> read_job(const codec::Input& in) { return Job{TRY(in.as<Job::State>())}; }

void write_job(codec::Writer& w, const Job& job) { codec::write(w, job.state); }

}  // namespace quenlo::features::ext::engine
