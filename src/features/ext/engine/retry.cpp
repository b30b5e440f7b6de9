// The attempts of one job: while the kept output comes out larger than the
// input, the job runs again at the next lower quality that the remote
// configuration names and the media type offers, unless the user switched
// that off or a skip rule applies. The smallest earlier success is kept so
// that a failing retry falls back to it, and the smallest attempt is the one
// placed. When even that one saves too little, nothing is placed: the input
// stays as it is, also when it was to go to the Trash or be replaced.
#include <set>
#include <utility>

#include "corvane/path.hpp"
#include "features/ext/engine/media_file.hpp"
#include "features/ext/engine/repl.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/updater.hpp"
#include "features/ext/engine/context.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/file_extension.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::ext::engine::media_file {

namespace {

using debug_traces::InnerEvent;

// The text after the last "." of the file name; none without one.
std::optional<std::string> path_extension(std::string_view path) {
  // The directory part is cut off first, so a dot in a folder name does not count: "/a.b/clip"
  // gives none, "/a.b/clip.tar.gz" hands "gz" to the normaliser.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return utils::normalize_file_extension(name.substr(dot + 1));
}

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode_whitespace(text)); }

// A list member of a rule: absent, or its normalised texts; an error text
// when it cannot be read.
struct RuleList {
  // Unset means no condition, which list_matches takes as a match; an empty array is set and
  // matches nothing.
  std::optional<std::vector<std::string>> values;
  std::optional<std::string> problem;
};

// Stops at the first bad element with `values` still unset. Callers must look at `problem` before
// matching, since an unreadable list otherwise looks like an absent one, which matches everything.
RuleList read_rule_list(const nlohmann::json& rule, const std::string& member, bool extensions) {
  RuleList out;
  auto it = rule.find(member);
  if (it == rule.end()) return out;
  if (!it->is_array()) {
    out.problem = "rule " + member + " must be an array when present";
    return out;
  }
  std::vector<std::string> values;
  for (const nlohmann::json& element : *it) {
    if (!element.is_string()) {
      out.problem = "rule " + member + " must contain only strings";
      return out;
    }
    std::string text = trimmed(element.get<std::string>());
    // The wildcard skips normalising so that list_matches still finds it as "*". Extensions go
    // through the same normaliser as the job's own, which lets the two sides be compared as plain
    // strings.
    if (text != "*") {
      if (extensions) {
        // A text the normaliser refuses becomes empty and is then reported below as an empty
        // value, which makes the whole rule invalid.
        text = utils::normalize_file_extension(text).value_or("");
      } else {
        text = utils::ascii_lower(text);
      }
    }
    if (text.empty()) {
      out.problem = "rule " + member + " contains an empty value";
      return out;
    }
    values.push_back(std::move(text));
  }
  out.values = std::move(values);
  return out;
}

// One common value is enough: a list of "webp" and "avif" matches outputs "jpg" and "avif".
bool list_matches(const std::optional<std::vector<std::string>>& list, const std::vector<std::string>& wanted) {
  if (!list) return true;
  for (const std::string& value : *list) {
    if (value == "*") return true;
    for (const std::string& w : wanted)
      if (value == w) return true;
  }
  return false;
}

// What the retry keeps between attempts.
struct Attempts {
  std::shared_ptr<const Context> context;
  std::shared_ptr<State> state;
  JobHost host;
  storage::Extension extension;
  // The record of the attempt to run next. size_check swaps it for the one at the next quality;
  // the id stays, as next_record starts from a copy.
  JobRecord job;
  // Counts from zero and grows by one when a further quality has been selected and its record
  // built.
  std::uint64_t index = 0;
  // Empty during the first attempt. Its files are still on disk, so whoever takes it out has to
  // place it or clean it.
  std::optional<SuccessfulCandidate> retained;
  // Qualities already run: reaching one again would repeat attempts.
  std::set<std::string> tried;
};

// Queued: the job's end waits for them.
void trace_attempt(Attempts& a, const JobRecord& job, InnerEvent event) {
  std::optional<std::string> name = a.extension.name;
  queue_trace(*a.state, job.input_file_path, job.id, std::move(name), std::move(event));
}

runtime::Task<void> discard_retained(Attempts& a) {
  // The exchange empties the member before the coroutine suspends; a plain move would leave the
  // optional engaged with a moved-from candidate.
  std::optional<SuccessfulCandidate> retained = std::exchange(a.retained, std::nullopt);
  co_await clean_retained_candidate(a.host, std::move(retained));
}

// Every candidate held is discarded: the job is gone.
runtime::Task<JobOutcome> job_gone_outcome(Attempts& a) {
  co_await discard_retained(a);
  co_return JobOutcome{job_outcome::JobGone{}};
}
runtime::Task<JobOutcome> job_gone_outcome(Attempts& a, SuccessfulCandidate current) {
  // The current attempt is not in `a.retained` yet, so it needs its own cleaning before the
  // overload above sees to the retained one.
  co_await clean_candidate(a.host, std::move(current));
  co_return co_await job_gone_outcome(a);
}

runtime::Task<Result<JobOutcome>> place(Attempts& a, SuccessfulCandidate candidate) {
  // Read before the candidate is moved into the call, because the failure below still names the
  // attempt.
  const std::uint64_t iteration_index = candidate.iteration_index;
  // Failures come out in two ways: an error of the call itself goes up to the caller, while one
  // carried in `out.failure` becomes a Failed outcome at the placement stage, with the job and
  // files handed back.
  CO_TRY(FinalizedOutput out, co_await finalize_successful_candidate(a.host, std::move(candidate)));
  if (out.failure) {
    JobFailure failure{*out.failure, JobStage::output_placement(a.extension.name), {}, {}, std::nullopt,
                       iteration_index};
    co_return JobOutcome{job_outcome::Failed{std::move(out.job), a.extension, std::move(failure), std::move(out.files)}};
  }
  co_return JobOutcome{
      job_outcome::Succeeded{std::move(out.job), a.extension, std::move(out.files), std::move(out.warning)}};
}

// Whether the attempt is worth its place: an output that saves less than
// this share of the input is a lossy file made worse for next to nothing
// (an already compressed file saves 0 to 3 % on a second pass), or a
// lossless gain too small to replace a file the user has.
constexpr double kLeastSaving = 0.05;

// Without files there is no size to weigh, so the attempt passes and goes on to placement. The
// limit itself counts as enough: for an input of 1000 bytes, 950 is placed and 951 keeps the
// input.
bool saves_enough(const SuccessfulCandidate& c) {
  if (c.files.empty()) return true;
  const double input = static_cast<double>(c.input_size);
  return static_cast<double>(c.output_size) <= input - input * kLeastSaving;
}

// Nothing is placed and the input stays where it is: the job completes with
// the input as its output, and says why.
runtime::Task<Result<JobOutcome>> keep_input(Attempts& a, SuccessfulCandidate smallest) {
  // Copied, since `smallest` is moved into the cleaning below while the outcome still needs its
  // job.
  const JobRecord job = smallest.job;
  // The smallest attempt need not be the last one run, so the presets and attempt number are set
  // back to its own. The predicted outputs are cleared because none of them will appear.
  a.host.set_execution_presets(job.id, smallest.iteration_number(), job_merged_presets(job));
  a.host.set_predicted_outputs(job.id, {});
  std::string warning = "input-already-optimized input_size=" + std::to_string(smallest.input_size) +
                        " smallest_output_size=" + std::to_string(smallest.output_size);
  std::vector<OutputFileInfo> kept{OutputFileInfo{job.input_file_path, smallest.input_size}};
  // Has to follow the lines that read `smallest`: the warning and the file entry take their sizes
  // from it before the move.
  co_await clean_candidate(a.host, std::move(smallest));
  co_return JobOutcome{job_outcome::Succeeded{job, a.extension, std::move(kept), std::move(warning)}};
}

// The smaller of two attempts, the earlier on a tie; the other is discarded.
runtime::Task<SuccessfulCandidate> smaller(Attempts& a, std::optional<SuccessfulCandidate> earlier,
                                           SuccessfulCandidate later) {
  if (!earlier) co_return later;
  // On equal sizes the earlier attempt stays, which ran at the quality that comes first in the
  // order. The result is stored so that both moves below follow one decision.
  const bool earlier_wins = earlier->output_size <= later.output_size;
  SuccessfulCandidate kept = earlier_wins ? std::move(*earlier) : std::move(later);
  SuccessfulCandidate discarded = earlier_wins ? std::move(later) : std::move(*earlier);
  co_await clean_candidate(a.host, std::move(discarded));
  co_return kept;
}

// The smaller of the retained attempt and `later`; none is retained after.
runtime::Task<SuccessfulCandidate> smallest_with_retained(Attempts& a, SuccessfulCandidate later) {
  // Leaves `a.retained` empty; size_check stores the winner there again when another attempt
  // follows.
  std::optional<SuccessfulCandidate> earlier = std::exchange(a.retained, std::nullopt);
  co_return co_await smaller(a, std::move(earlier), std::move(later));
}

// The smallest attempt is placed when it saves enough; otherwise the input is kept.
runtime::Task<Result<JobOutcome>> finalize(Attempts& a, SuccessfulCandidate smallest) {
  // The last attempt and a fallback after a failed retry both end here. A retained attempt came
  // out larger than its input, or no retry would have followed, so a fallback to it ends in
  // keep_input. An attempt under a skip rule goes straight to place instead.
  if (!saves_enough(smallest)) co_return co_await keep_input(a, std::move(smallest));
  co_return co_await place(a, std::move(smallest));
}

runtime::Task<Result<JobOutcome>> fall_back(Attempts& a, SuccessfulCandidate candidate, std::string message,
                                            std::uint64_t failed_index) {
  // Built while `candidate` is whole, as finalize takes it afterwards. The report is awaited
  // first, so the fallback is on record before the job's result is settled.
  auto reporting = fallback_after_retry_failure(a.context, candidate.job, std::move(message), failed_index,
                                                candidate.iteration_index);
  co_await std::move(reporting);
  co_return co_await finalize(a, std::move(candidate));
}

// Reads the rules and reports the invalid ones; none applies on any failure.
runtime::Task<std::optional<InnerEvent::OutputSizeRetrySkippedByPolicy>> skip_rule(Attempts& a,
                                                                                   const SuccessfulCandidate& c) {
  shell::App& app = a.state->app();
  std::optional<std::string> input = utils::normalize_file_extension(c.job.files_params.inputFileExtension);
  // None means that no rule applies, so on this and the other early returns the retry stays
  // possible.
  if (!input) co_return std::nullopt;
  std::vector<std::string> outputs;
  for (const CandidateFile& file : c.files) {
    std::optional<std::string> extension = path_extension(file.final_path);
    if (!extension) co_return std::nullopt;
    // Several outputs of one format count once, so the rules see a set of formats rather than a
    // list of files.
    push_unique(outputs, std::move(*extension));
  }
  // Rules matter just where the format changes. A "jpg" input with "jpg" outputs returns before
  // the configuration is read; with "jpg" and "webp" outputs the scan goes on.
  bool format_changes = false;
  for (const std::string& o : outputs) format_changes = format_changes || o != *input;
  if (!format_changes) co_return std::nullopt;

  Result<nlohmann::json> scenarios = co_await a.context->manifest->get_quality_size_retry_skip_scenarios();
  if (!scenarios) {
    app.report_error("output-size-retry-policy-read-error", scenarios.error());
    co_return std::nullopt;
  }
  SkipRuleScan scan = scan_skip_rules(*scenarios, mf::media_type_name(c.job.media_type), *input, outputs);
  // Invalid rules are reported even when another rule applies, but the scan ends at the applying
  // one, so bad rules after it are not among these.
  for (InvalidSkipRule& invalid : scan.invalid) {
    nlohmann::json payload = {{"job_id", c.job.id},
                              {"rule_index", invalid.index ? nlohmann::json(*invalid.index) : nlohmann::json()},
                              {"rule_id", invalid.id ? nlohmann::json(*invalid.id) : nlohmann::json()}};
    app.report_error("output-size-retry-policy-rule-invalid", Error::msg(invalid.details), &payload);
    InnerEvent event{InnerEvent::OutputSizeRetryPolicyRuleInvalid{invalid.index, invalid.id, invalid.details}};
    trace_attempt(a, c.job, std::move(event));
  }
  if (!scan.applying_rule_id) co_return std::nullopt;
  co_return InnerEvent::OutputSizeRetrySkippedByPolicy{*scan.applying_rule_id, *input, outputs};
}

runtime::Task<Result<std::optional<std::string>>> read_next_quality(Attempts& a, const SuccessfulCandidate& c) {
  const remote_config_manifest::storage::Storage& manifest = *a.context->manifest;
  // Taken from the merged presets, so the override of an earlier retry counts and the search goes
  // on from the quality that just ran.
  const std::string current = quality_type(job_merged_presets(c.job));
  CO_TRY_CTX(std::vector<std::string> order, co_await manifest.get_quality_size_retry_order(),
             "output-size-retry-order");
  CO_TRY_CTX(nlohmann::json options, co_await manifest.get_presets_options(), "output-size-retry-presets-options");
  co_return next_quality_in(order, current, options, c.job.media_type);
}

runtime::Task<std::optional<std::string>> next_quality(Attempts& a, const SuccessfulCandidate& c) {
  Result<std::optional<std::string>> next = co_await read_next_quality(a, c);
  // A configuration that cannot be read does not fail the job: it is reported and treated as no
  // further quality, and size_check finishes with the attempts it has.
  if (!next) {
    a.state->app().report_error("output-size-retry-next-quality-error", next.error());
    co_return std::nullopt;
  }
  co_return std::move(*next);
}

runtime::Task<Result<JobRecord>> next_record(Attempts& a, const JobRecord& from, std::string quality) {
  JobRecord next = from;
  // Anything but an object is replaced by an empty one, because setting a key on a JSON string or
  // array would throw.
  nlohmann::json override_value = from.presets_override.is_object() ? from.presets_override : nlohmann::json::object();
  // Replaces the whole "quality" entry and leaves the other overrides: {"fps":30} with "low"
  // becomes {"fps":30,"quality":{"type":"low"}}.
  override_value["quality"] = nlohmann::json{{"type", std::move(quality)}};
  next.presets_override = std::move(override_value);
  // Merged after the override is in the record, so that the output path below is resolved for the
  // new quality and not the one that just ran.
  const nlohmann::json presets = job_merged_presets(next);
  CO_TRY(std::optional<mf::CurrentFileParams> own, a.host.per_file_params_override(next.id));
  auto resolving = a.host.provider().resolve_output_path(own, next.input_file_path, presets);
  CO_TRY(next.files_params, co_await std::move(resolving));
  co_return next;
}

// The job check: an absent job is gone.
bool job_gone(const Attempts& a) { return !a.state->jobs.contains(a.job.id); }

runtime::Task<void> remove_directory(std::string dir) {
  // The closure owns a copy of the path, as it runs apart from this coroutine on a thread meant
  // for blocking calls.
  auto remove = [dir] { return corvane::path::blocking::remove_dir_all(dir); };
  ignore_error(co_await runtime::spawn_blocking(std::move(remove)), "a directory that cannot be removed stays");
}

// After a successful attempt: keep it, or go on at the next quality (none).
runtime::Task<Result<std::optional<JobOutcome>>> size_check(Attempts& a, SuccessfulCandidate c) {
  // On each way out `c` is handed on, to cleaning, to placement or to `a.retained`, so that its
  // files keep an owner. An empty result means that `a.job`, `a.index` and `a.retained` are set
  // for another turn of the loop in attempts().
  if (job_gone(a)) co_return co_await job_gone_outcome(a, std::move(c));
  const JobProgress indeterminate = Indeterminate{};
  Job checking{Job::Running{a.job.id, a.job.input_file_path, indeterminate, JobStage::output_size_check(a.extension.name)}};
  co_await updater::update_job(a.state, a.job.id, std::move(checking), false);
  // Read anew after each successful attempt, so a user who switches the setting off while a job
  // runs stops the retries at the next check.
  const bool retry_enabled = co_await a.context->user_settings->get(usersettings::settings::retry_larger_outputs_enabled);
  InnerEvent measured{InnerEvent::OutputSizeRetryCandidateMeasured{c.iteration_index, c.quality, c.input_size,
                                                                   c.output_size, c.files.size(), retry_enabled}};
  trace_attempt(a, c.job, std::move(measured));
  // Must come before the lookup below, so that the quality just run is itself ruled out.
  a.tried.insert(c.quality);

  // An equal size is not retried: with an input of 1000 bytes, 1001 asks for another quality and
  // 1000 does not. An attempt between 951 and 1000 ends the retries too, though it saves too
  // little to be placed.
  const bool larger = retry_enabled && !c.files.empty() && c.output_size > c.input_size;
  std::optional<std::string> next;
  if (larger) {
    std::optional<InnerEvent::OutputSizeRetrySkippedByPolicy> skipped = co_await skip_rule(a, c);
    if (skipped) {
      InnerEvent event{std::move(*skipped)};
      trace_attempt(a, c.job, std::move(event));
      if (job_gone(a)) co_return co_await job_gone_outcome(a, std::move(c));
      // The rule asks for the new format whatever its size.
      co_await discard_retained(a);
      // Calls place and not finalize, so the least saving is not asked for, and an earlier attempt
      // is dropped even if it was smaller.
      co_return co_await place(a, std::move(c));
    }
    next = co_await next_quality(a, c);
    // Guards against a loop when the order repeats a name. With "high", "low", "high" the search
    // from "low" gives "high" again, which has run, and the retries end there.
    if (next && a.tried.contains(*next)) next.reset();
  }
  if (job_gone(a)) co_return co_await job_gone_outcome(a, std::move(c));

  if (!next) {
    // The order of the tests matters: `larger` is also false when the setting is off or there are
    // no files, so those two are named first. "output-not-larger" is left for an attempt that
    // needed no retry.
    std::string reason = !retry_enabled      ? "setting-disabled"
                         : c.files.empty()   ? "no-output-files"
                         : larger            ? "no-valid-next-quality"
                                             : "output-not-larger";
    InnerEvent unavailable{InnerEvent::OutputSizeRetryUnavailable{c.iteration_index, c.quality, std::move(reason)}};
    trace_attempt(a, c.job, std::move(unavailable));
    if (job_gone(a)) co_return co_await job_gone_outcome(a, std::move(c));
    // Input 1000, first attempt 1200, second 900: the second is placed. Had it come out at 980, it
    // would still be the smallest but save only 2 %, and the input would be kept.
    SuccessfulCandidate smallest = co_await smallest_with_retained(a, std::move(c));
    co_return co_await finalize(a, std::move(smallest));
  }

  InnerEvent selected{InnerEvent::OutputSizeRetrySelected{c.iteration_index, c.quality, *next}};
  trace_attempt(a, c.job, std::move(selected));
  Result<JobRecord> record = co_await next_record(a, c.job, *next);
  if (!record) {
    if (job_gone(a)) co_return co_await job_gone_outcome(a, std::move(c));
    // A record that cannot be built counts as the failure of the attempt it was meant for: after
    // attempt 0 the report names attempt 1 as failed.
    const std::uint64_t failed_index = a.index + 1;
    SuccessfulCandidate smallest = co_await smallest_with_retained(a, std::move(c));
    co_return co_await fall_back(a, std::move(smallest), record.error().render(), failed_index);
  }
  // The smallest success so far waits for the next attempt.
  a.retained = co_await smallest_with_retained(a, std::move(c));
  // Changed together with the index, and after `c` has been weighed, so that the next turn of the
  // loop runs the new record under its own number.
  a.job = std::move(*record);
  ++a.index;
  co_return std::nullopt;
}

runtime::Task<Result<JobOutcome>> attempts(Attempts& a) {
  // Outside the loop, so the job is marked once and not again for each retry.
  a.state->durations.mark_started(a.job.id);
  CO_TRY_CTX(nlohmann::json params, a.job.input_params().to_json(false), "debug-traces");
  InnerEvent started{InnerEvent::JobStarted{std::move(params)}};
  trace_attempt(a, a.job, std::move(started));

  while (true) {
    // Catches a job removed between two attempts before more work starts; the retained attempt's
    // files are cleaned on the way out.
    if (job_gone(a)) co_return co_await job_gone_outcome(a);

    std::vector<std::string> temporary_outputs;
    // The label holds the job id and the index, so each attempt gets a directory under its own
    // label.
    Result<std::string> directory = co_await output_files::create_temporary_directory(iteration_label(a.job.id, a.index));
    // A placeholder, as both branches below assign the real outcome.
    IterationOutcome outcome = iteration_outcome::JobGone{};
    if (directory) {
      // `temporary_outputs` is passed along to be read after the run: when the attempt does not
      // succeed, the files listed there are removed below.
      auto running = run_job_iteration(a.context, a.job, a.extension, a.index, *directory, temporary_outputs);
      outcome = co_await std::move(running);
    } else {
      // Treated like an attempt that broke off, so a retry without a directory still falls back to
      // the retained success.
      outcome = iteration_outcome::Aborted{std::move(directory).error()};
    }
    // Done after each attempt whatever its outcome, and before the working directory is removed,
    // so the web UI is no longer offered an instance whose run has ended.
    repl::remove_job_instance(a.state->app(), a.state->retained_instances, a.job.id);
    if (directory) co_await remove_directory(*directory);
    // After a success the outputs must stay, since the candidate still has to be measured and
    // perhaps placed. Otherwise they go, with the input's path excepted so that the user's file is
    // not deleted along with them.
    if (!std::holds_alternative<iteration_outcome::Succeeded>(outcome))
      co_await remove_files_except(temporary_outputs, a.job.input_file_path);

    if (std::holds_alternative<iteration_outcome::JobGone>(outcome)) co_return co_await job_gone_outcome(a);
    if (auto* aborted = std::get_if<iteration_outcome::Aborted>(&outcome)) {
      if (job_gone(a)) co_return co_await job_gone_outcome(a);
      // With no earlier success there is nothing to fall back to, and the error goes to the caller
      // as it is.
      if (!a.retained) co_return std::unexpected(std::move(aborted->error));
      SuccessfulCandidate kept = std::move(*std::exchange(a.retained, std::nullopt));
      // Attempt numbers count from one and indexes from zero: a retry that broke off at index 1 is
      // noted as number 2.
      kept.fallback_iteration_number = a.index + 1;
      co_return co_await fall_back(a, std::move(kept), aborted->error.render(), a.index);
    }
    if (auto* failed = std::get_if<iteration_outcome::Failed>(&outcome)) {
      if (job_gone(a)) co_return co_await job_gone_outcome(a);
      // Unlike an aborted attempt, a failed one ends as a regular outcome that carries the job,
      // the extension and the failure, not as an error.
      if (!a.retained) co_return JobOutcome{job_outcome::Failed{a.job, a.extension, std::move(failed->failure)}};
      SuccessfulCandidate kept = std::move(*std::exchange(a.retained, std::nullopt));
      kept.fallback_iteration_number = failed->failure.iteration_index + 1;
      co_return co_await fall_back(a, std::move(kept), failed->failure.error, failed->failure.iteration_index);
    }
    // JobGone, Aborted and Failed have returned above; std::get would throw on an outcome other
    // than Succeeded.
    SuccessfulCandidate candidate = std::move(std::get<iteration_outcome::Succeeded>(outcome).candidate);
    CO_TRY(std::optional<JobOutcome> ended, co_await size_check(a, std::move(candidate)));
    if (ended) co_return std::move(*ended);
  }
}

}  // namespace

// Looks for <media type> / "sections" / the section with id "quality" / "options" / an option with
// this id. A part that is absent or of the wrong type gives false rather than an exception, so odd
// configuration just offers fewer qualities.
bool quality_option_exists(const nlohmann::json& presets_options, mf::MediaType media_type, std::string_view quality) {
  if (!presets_options.is_object()) return false;
  auto type = presets_options.find(std::string(mf::media_type_name(media_type)));
  if (type == presets_options.end() || !type->is_object()) return false;
  auto sections = type->find("sections");
  if (sections == type->end() || !sections->is_array()) return false;
  for (const nlohmann::json& section : *sections) {
    if (!section.is_object()) continue;
    auto id = section.find("id");
    // Comparing the JSON value directly needs no type check: an id that is not a string is simply
    // unequal.
    if (id == section.end() || *id != "quality") continue;
    auto options = section.find("options");
    if (options == section.end() || !options->is_array()) return false;
    for (const nlohmann::json& option : *options) {
      if (!option.is_object()) continue;
      auto option_id = option.find("id");
      if (option_id != option.end() && option_id->is_string() && option_id->get<std::string>() == quality) return true;
    }
    // The first section called "quality" decides; a later one with the same id is not searched.
    return false;
  }
  return false;
}

std::optional<std::string> next_quality_in(const std::vector<std::string>& order, std::string_view current,
                                           const nlohmann::json& presets_options, mf::MediaType media_type) {
  auto at = std::find(order.begin(), order.end(), current);
  // A current quality that the order does not name has no place to go on from, so there is no
  // retry.
  if (at == order.end()) return std::nullopt;
  // Searches forward from the current place and passes over what the media type lacks: with
  // "high", "medium", "low", the current "high" and no "medium" on offer, the result is "low".
  for (auto it = std::next(at); it != order.end(); ++it) {
    // Trimming serves this test alone; the name is looked up and returned as written.
    if (trimmed(*it).empty()) continue;
    if (quality_option_exists(presets_options, media_type, *it)) return *it;
  }
  return std::nullopt;
}

// The first valid rule whose three lists all match wins, and the scan stops there. Rules found
// invalid before it are returned with it, so a caller may get both.
SkipRuleScan scan_skip_rules(const nlohmann::json& scenarios, std::string_view media_type_name,
                             std::string_view input_extension, const std::vector<std::string>& output_extensions) {
  SkipRuleScan scan;
  if (!scenarios.is_array()) {
    // The fault lies in the whole value and not in one rule, hence neither index nor id.
    scan.invalid.push_back({std::nullopt, std::nullopt, "quality_size_retry_skip_scenarios must be an array"});
    return scan;
  }
  const std::vector<std::string> media{std::string(media_type_name)};
  const std::vector<std::string> input{std::string(input_extension)};
  for (std::uint64_t i = 0; i < scenarios.size(); ++i) {
    const nlohmann::json& rule = scenarios[i];
    if (!rule.is_object()) {
      scan.invalid.push_back({i, std::nullopt, "rule must be an object"});
      continue;
    }
    auto id_it = rule.find("id");
    // A missing id, one that is not a string and a blank one all become the empty text, which the
    // check below turns down.
    std::string id = id_it != rule.end() && id_it->is_string() ? trimmed(id_it->get<std::string>()) : "";
    if (id.empty()) {
      scan.invalid.push_back({i, std::nullopt, "rule id must be a non-empty string"});
      continue;
    }
    RuleList lists[3] = {read_rule_list(rule, "media_types", false), read_rule_list(rule, "input_extensions", true),
                         read_rule_list(rule, "output_extensions", true)};
    std::optional<std::string> problem;
    // Keeps the first problem in the order media types, input, output, so a rule with several bad
    // lists is reported once.
    for (const RuleList& list : lists)
      if (!problem && list.problem) problem = list.problem;
    if (problem) {
      scan.invalid.push_back({i, id, *problem});
      continue;
    }
    // A rule with input "png" and output "webp" but no media types applies to a png turned into
    // webp whatever its media type, as an absent list matches.
    if (list_matches(lists[0].values, media) && list_matches(lists[1].values, input) &&
        list_matches(lists[2].values, output_extensions)) {
      scan.applying_rule_id = std::move(id);
      return scan;
    }
  }
  return scan;
}

runtime::Task<void> fallback_after_retry_failure(std::shared_ptr<const Context> context, JobRecord job,
                                                 std::string message, std::uint64_t failed_iteration_index,
                                                 std::uint64_t fallback_iteration_index) {
  const nlohmann::json payload = {{"failed_iteration_index", failed_iteration_index},
                                  {"fallback_iteration_index", fallback_iteration_index}};
  // The error gets a copy of the message, which the event below then takes over by move; the two
  // must stay in this order.
  context->app->report_error("output-size-retry-fallback-after-failure", Error::msg(message), &payload);
  InnerEvent event{
      InnerEvent::OutputSizeRetryFailureFallback{failed_iteration_index, fallback_iteration_index, std::move(message)}};
  std::optional<std::string> no_name;
  // Awaited here, unlike the traces that trace_attempt queues, so the call has finished before the
  // caller goes on to finalize.
  co_await record_trace(*context->state, job.input_file_path, job.id, std::move(no_name), std::move(event));
}

runtime::Task<Result<JobOutcome>> run_job_with_output_size_retry(std::shared_ptr<const Context> context, JobRecord job,
                                                                 storage::Extension extension) {
  std::shared_ptr<State> state = context->state;
  // Brace initialisers run from left to right, so JobHost reads `job` before the later one moves
  // it. `a` lives in this coroutine's frame and the helpers hold references to it, so attempts()
  // has to be awaited here and not handed back unfinished.
  Attempts a{context, state, JobHost(context, job), std::move(extension), std::move(job), 0, std::nullopt, {}};
  co_return co_await attempts(a);
}

}  // namespace quenlo::features::ext::engine::media_file
