#include "features/mf/trigger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "features/ext/engine/cancel.hpp"
#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/engine/js/environment.hpp"
#include "features/ext/engine/output_files.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/updater.hpp"
#include "features/ext/jsbridge/kept_instances.hpp"
#include "features/ext/jsbridge/supported_files.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/frontend_events/events.hpp"
#include "features/frontend_events/state.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/analytics_tracking.hpp"
#include "features/mf/file.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "features/mf/handler.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/concurrent_jobs.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/chunks.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"
#include "utils/random.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mf {

namespace {

namespace engine = ext::engine;
namespace dt = engine::debug_traces;
using engine::Job;
using engine::JobErrorKind;
using Phase = engine::state_jobs::Jobs::Phase;
using trigger::PreflightFailure;
using trigger::StartEntry;

constexpr std::string_view kForceRestartReason = "trigger_execution_completed_or_error_force_restart_all";
constexpr std::string_view kEnqueueErrorReason = "enqueue-jobs-error";
constexpr std::string_view kProbePrefix = ".quenlo-write-test-";
constexpr std::size_t kProbeRandomLength = 12;

std::string system_message(int error) { return std::system_category().message(error); }

// An input/output error by its kind.
PreflightFailure classify_input_error(const std::string& path, std::string_view operation, int error) {
  const std::string details =
      "path=" + path + " operation=" + std::string(operation) + " error=" + system_message(error);
  if (error == ENOENT) return {JobErrorKind::InputFileUnavailable, "input-file-unavailable " + details};
  if (error == EACCES || error == EPERM) return {JobErrorKind::InputFileUnreadable, "input-file-unreadable " + details};
  return {JobErrorKind::InputFileUnreadable, "input-file-access-error " + details};
}

PreflightFailure output_failure(std::string_view what, const std::string& directory, const std::string& error) {
  return {JobErrorKind::OutputDirectoryUnavailable,
          "output-directory-" + std::string(what) + " path=" + directory + " error=" + error};
}

// The input checks; `identity` is the file the path led to when it was
// looked at, so that a caller comparing it needs no second look. An input
// whose stamp has not moved since it was last opened and read (`read_before`)
// is not opened again; `stamp` is set for an input that passed.
std::optional<PreflightFailure> inspect_input_file(const std::string& path, file_paths::FileId& identity,
                                                   const std::optional<file_paths::FileStamp>& read_before,
                                                   std::optional<file_paths::FileStamp>& stamp) {
  // The path itself first: one call unless it is a link.
  struct ::stat status {};
  if (::lstat(path.c_str(), &status) != 0) return classify_input_error(path, "metadata", errno);
  const bool linked = S_ISLNK(status.st_mode);
  if (linked && ::stat(path.c_str(), &status) != 0) return classify_input_error(path, "metadata", errno);
  if (!S_ISREG(status.st_mode))
    return PreflightFailure{JobErrorKind::InputFileUnavailable, "input-path-is-not-file path=" + path};
  identity = file_paths::FileId{status.st_dev, status.st_ino};
  file_paths::FileStamp now = file_paths::stamp_of(status);
  now.through_link = linked;
  if (read_before == now) {
    stamp = now;
    return std::nullopt;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return classify_input_error(path, "open", errno);
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (n < 0) return classify_input_error(path, "read", error);
  stamp = now;
  return std::nullopt;
}

Job queued_job(const Handler::PassEntry& file) { return Job{Job::Queued{file.id, file.input_path}}; }

Result<dt::DebugTrace> enqueued_trace(const Handler::PassEntry& file) {
  dt::InnerEvent event{dt::InnerEvent::JobEnqueued{}};
  return dt::DebugTrace::make(file.input_path, file.id, std::nullopt, std::move(event));
}

// Queued, not awaited: the pass goes on while they are stored, in order with
// the job's later traces.
void store_traces(const Handler& handler, std::vector<Result<dt::DebugTrace>> traces) {
  if (!traces.empty()) dt::queue_traces(handler.database(), handler.app(), std::move(traces));
}

using ReusableSettings = mediapresets::storage::Storage::Settings;

runtime::Task<Result<ReusableSettings>> reusable_settings(std::shared_ptr<const mediapresets::storage::Storage> presets,
                                                          bool popover, MediaType type) {
  if (popover) co_return co_await presets->get_popover_reusable_settings(type);
  co_return co_await presets->get_selected_reusable_settings(type);
}

// The global presets of a file and, unless it brought its own, the source
// parameters its reusable preset gives it.
runtime::Task<Result<nlohmann::json>> global_presets(std::shared_ptr<Handler> handler, MediaFile file) {
  const auto& presets = handler->stores().media_presets;
  if (file.presets_global) {
    CO_TRY_CTX(nlohmann::json normalized,
               co_await presets->normalize_with_predefined(*file.presets_global, file.media_type),
               "trigger-execution-normalize-presets-global " + file.id);
    co_return normalized;
  }
  const bool popover = std::holds_alternative<source::PopoverWindow>(file.file_source);
  CO_TRY_CTX(ReusableSettings settings, co_await reusable_settings(presets, popover, file.media_type),
             "trigger-execution " + file.id);
  nlohmann::json global = std::move(settings.first);
  CurrentFileParams params = std::move(settings.second);
  // Clipboard files are replaced in the clipboard, never moved away.
  if (std::holds_alternative<source::ClipboardMonitor>(file.file_source))
    params.inputFileBehaviour = InputFileBehaviourParams::Keep;
  handler->set_per_file_params(file.id, std::move(params));
  co_return global;
}

// Every listed file's placed outputs, with its id and input: the held names'
// reading, shared and brought up to date from what changed.
using PlacedOutputs = std::shared_ptr<const output_file::HeldFiles>;

// What one file's input checks need, taken before the blocking hop.
struct InputCheck {
  std::string id;
  std::string input_path;
  std::optional<file_paths::FileId> added;
  std::optional<file_paths::FileStamp> read_before;
};

// The input checks, then whether another file's placed output took the input
// path since the file was added: that job's name was chosen before the file
// joined the queue, and what lies there now is no longer the user's file.
// `skip(owner)` leaves out the outputs of a file whose job no longer holds them.
// The placed outputs are asked for only when the input is no longer the file
// that was added: taking them walks every listed file.
template <class Outputs, class Skip>
std::optional<PreflightFailure> check_one(const InputCheck& check, Outputs&& placed_outputs, Skip&& skip,
                                          std::optional<file_paths::FileStamp>& stamp) {
  file_paths::FileId identity;
  if (auto unreadable = inspect_input_file(check.input_path, identity, check.read_before, stamp)) return unreadable;
  if (!check.added || identity == *check.added) return std::nullopt;
  const PlacedOutputs outputs = placed_outputs();
  if (!outputs) return std::nullopt;
  for (const auto& owner : *outputs) {
    if (owner->id == check.id || skip(owner->id)) continue;
    for (std::size_t i = owner->placed; i < owner->paths.size(); ++i)
      if (file_paths::same_file(owner->paths[i], check.input_path))
        return PreflightFailure{JobErrorKind::InputFileUnavailable,
                                "input-file-replaced-by-output path=" + check.input_path + " output-of=" +
                                    owner->input};
  }
  return std::nullopt;
}

// What every chunk of a pass's input checks reads. The placed outputs are
// taken once, by the first chunk that needs them.
struct CheckBatch {
  std::shared_ptr<const Handler> handler;
  std::vector<InputCheck> checks;
  std::unordered_map<std::string, bool> restarted_before;
  mutable std::once_flag outputs_taken;
  mutable PlacedOutputs outputs;

  PlacedOutputs placed_outputs() const {
    std::call_once(outputs_taken, [&] { outputs = handler->held_files(); });
    return outputs;
  }
};

// Each check's outcome and stamp, in the checks' order.
struct CheckSlots {
  std::vector<std::optional<PreflightFailure>> results;
  std::vector<std::optional<file_paths::FileStamp>> stamps;
};

// Each check is a few system calls: a chunk of at least kChecksPerHop of them
// per hop to the blocking pool, at most kCheckHops chunks side by side (each
// one a thread of the pool).
constexpr std::size_t kChecksPerHop = 32;
constexpr std::size_t kCheckHops = 4;

void check_range(const CheckBatch& batch, std::size_t begin, std::size_t end, CheckSlots& slots) {
  for (std::size_t i = begin; i < end; ++i) {
    const InputCheck& check = batch.checks[i];
    // A forced pass restarts finished files in id order: by the time it
    // checks this file, those before it no longer hold their outputs.
    auto skip = [&](const std::string& owner) {
      const auto restarted = batch.restarted_before.find(owner);
      return restarted != batch.restarted_before.end() && restarted->second && owner < check.id;
    };
    slots.results[i] = check_one(check, [&] { return batch.placed_outputs(); }, skip, slots.stamps[i]);
  }
}

// The input checks of every listed file, a chunk per hop to the blocking
// pool and the chunks side by side: a pass checks each waiting file. The
// outcomes come in the checks' order.
runtime::Task<Result<CheckSlots>> check_inputs(std::shared_ptr<Handler> handler, std::vector<InputCheck> checks,
                                               std::unordered_map<std::string, bool> restarted_before) {
  auto batch = std::make_shared<CheckBatch>();
  batch->handler = handler;
  batch->checks = std::move(checks);
  batch->restarted_before = std::move(restarted_before);
  const std::size_t count = batch->checks.size();
  auto slots = std::make_shared<CheckSlots>();
  slots->results.resize(count);
  slots->stamps.resize(count);
  std::function<void(std::size_t, std::size_t)> chunk = [batch, slots](std::size_t begin, std::size_t end) {
    check_range(*batch, begin, end, *slots);
  };
  CO_TRY_VOID(co_await runtime::run_blocking_chunks(count, kChecksPerHop, kCheckHops, std::move(chunk)));
  co_return std::move(*slots);
}

// One file's checks on their own, for a file whose job moved since the
// pass took its batch.
runtime::Task<Result<std::optional<PreflightFailure>>> check_input(std::shared_ptr<Handler> handler,
                                                                   Handler::PassEntry file) {
  InputCheck check{file.id, file.input_path, handler->added_file(file.id), std::nullopt};
  auto run = [check = std::move(check), handler = std::move(handler)] {
    std::optional<file_paths::FileStamp> stamp;
    return check_one(
        check, [&] { return handler->held_files(); }, [](const std::string&) { return false; }, stamp);
  };
  co_return co_await runtime::spawn_blocking(std::move(run));
}

// For a file whose input passed its checks: its entry, the
// failure of its output directory, or the refusal of its output name.
struct Admission {
  std::optional<StartEntry> entry;
  std::optional<PreflightFailure> failure;
  std::optional<Error> invalid_name;
};

runtime::Task<Result<Admission>> prepare_entry(std::shared_ptr<Handler> handler, MediaFile file) {
  CO_TRY(nlohmann::json global, co_await global_presets(handler, file));
  std::optional<nlohmann::json> override_value = handler->get_media_presets_override(file.id);
  nlohmann::json presets_override = override_value ? std::move(*override_value) : nlohmann::json();
  nlohmann::json merged = ext::jsbridge::models::merge_override(global, presets_override);
  std::optional<CurrentFileParams> own = handler->get_per_file_params_override(file.id);
  Result<output_file::ResolvedOutputFile> resolved =
      co_await handler->stores().output_files->resolve_output_path(own, file.input_path, merged);
  Admission admission;
  if (!resolved) {
    // A refused output stops its own file; the pass goes on with the others.
    if (!resolved.error().find<output_file::OutputRefused>()) co_return fail(std::move(resolved).error());
    admission.invalid_name = std::move(resolved).error();
    co_return admission;
  }
  output_file::ResolvedOutputFile output = std::move(*resolved);

  std::string directory = output.outputDirectory;
  auto check = [directory] { return trigger::check_output_directory(directory); };
  CO_TRY(std::optional<PreflightFailure> failure, co_await runtime::spawn_blocking(std::move(check)));
  if (failure) {
    admission.failure = std::move(failure);
    co_return admission;
  }
  admission.entry = StartEntry{.id = file.id,
                               .input_path = file.input_path,
                               .media_type = file.media_type,
                               .source = file.file_source,
                               .output = std::move(output),
                               .file_params_override = std::move(own),
                               .presets_global = std::move(global),
                               .presets_override = std::move(presets_override)};
  co_return admission;
}

// One prepared extension of the pass.
struct Candidate {
  ext::storage::Extension extension;
  std::shared_ptr<ext::jsbridge::JsExtension> instance;
};
using Candidates = std::map<MediaType, std::vector<Candidate>>;

// Every input is read again at every pass, so that a failure shows in the
// pass that meets it; the instance is loaded again only when they changed.
runtime::Task<Result<ext::jsbridge::JsExtensionParams>> candidate_params(std::shared_ptr<Handler> handler,
                                                                         ext::storage::Extension extension) {
  CO_TRY_CTX(auto setup, co_await engine::js::prepare_runtime(std::nullopt, handler->job_context(), extension),
             "get-extensions-mapped id=" + extension.name);
  setup.spares = handler->spare_engines();
  CO_TRY_CTX(ext::jsbridge::JsExtensionParams params,
             co_await engine::js::job_environment_params(std::move(setup), std::nullopt, handler->job_context(),
                                                         extension, false, 0),
             "getting-extensions-mapped");
  co_return params;
}

using CandidateSlot = std::shared_ptr<std::optional<Result<Candidate>>>;

runtime::Task<Result<Candidate>> make_candidate(std::shared_ptr<Handler> handler, ext::storage::Extension extension,
                                                ext::jsbridge::JsExtensionParams params) {
  CO_TRY_CTX(auto instance, co_await handler->kept_instances().get(std::move(params)),
             "cli-extensions-new " + extension.name, "getting-extensions-mapped");
  co_return Candidate{std::move(extension), std::move(instance)};
}

runtime::Task<void> fill_slot(std::shared_ptr<Handler> handler, ext::storage::Extension extension,
                              ext::jsbridge::JsExtensionParams params, CandidateSlot slot) {
  Result<Candidate> made = co_await make_candidate(std::move(handler), std::move(extension), std::move(params));
  slot->emplace(std::move(made));
}

runtime::Task<Result<Candidates>> prepare_candidates(std::shared_ptr<Handler> handler) {
  auto store = ext::storage::Storage::managed(handler->app());
  CO_TRY(auto stored, co_await store->get_all());
  // The store keeps no order of its own; by name is one that stays fixed.
  std::vector<ext::storage::Extension> extensions;
  std::set<std::string> names;
  for (auto& [name, extension] : stored) {
    names.insert(extension.name);
    extensions.push_back(std::move(extension));
  }
  std::ranges::sort(extensions, {}, &ext::storage::Extension::name);
  handler->kept_instances().keep_only(names);

  // An instance kept from the same inputs is taken at once. The others are
  // made side by side, each on its own JavaScript thread; the first failure
  // in name order is the pass's, as if made one by one.
  std::vector<CandidateSlot> slots;
  runtime::JoinSet<void> making;
  for (auto& extension : extensions) {
    CandidateSlot slot = slots.emplace_back(std::make_shared<std::optional<Result<Candidate>>>());
    Result<ext::jsbridge::JsExtensionParams> params = co_await candidate_params(handler, extension);
    if (!params) {
      slot->emplace(fail(std::move(params).error()));
      continue;
    }
    if (std::shared_ptr<ext::jsbridge::JsExtension> kept = handler->kept_instances().find(*params)) {
      slot->emplace(Candidate{std::move(extension), std::move(kept)});
      continue;
    }
    making.spawn(fill_slot(handler, std::move(extension), std::move(*params), std::move(slot)));
  }
  while (true) {
    std::optional<Result<void>> joined = co_await making.join_next();
    if (!joined) break;
  }
  Candidates candidates;
  for (const CandidateSlot& slot : slots) {
    if (!*slot) co_return fail("background task failed");
    CO_TRY(Candidate candidate, std::move(**slot));
    const MediaType type = candidate.extension.supportedMediaType;
    candidates[type].push_back(std::move(candidate));
  }
  co_return candidates;
}

// Entries that were marked pending and will not reach a job task become idle
// again; a job that cannot be cancelled is failed instead.
runtime::Task<void> release_entries(std::shared_ptr<Handler> handler, std::vector<StartEntry> entries,
                                    Error error) {
  for (auto& entry : entries) {
    CancelJobReason reason = CancelJobReason::make(std::string(kEnqueueErrorReason));
    reason.error = error.render();
    auto cancelled = co_await engine::state_jobs::cancel_job(std::move(reason), handler->engine(), entry.id,
                                                             entry.input_path, false);
    if (!cancelled) {
      std::optional<Error> failure(std::move(cancelled).error());
      co_await engine::updater::fail_job(handler->engine(), entry.id, entry.input_path, std::nullopt, std::nullopt,
                                         std::move(failure));
    }
  }
  handler->emit_state_to_frontend(false);
}

engine::JobRecord job_record(const StartEntry& entry) {
  return engine::JobRecord{.id = entry.id,
                           .input_file_path = entry.input_path,
                           .files_params = entry.output,
                           .presets_global = entry.presets_global,
                           .presets_override = entry.presets_override,
                           .media_type = entry.media_type,
                           .source = entry.source};
}

// The job's record, with the output its admission resolved in this pass.
engine::JobRecord entry_record(const Handler& handler, const StartEntry& entry) {
  engine::JobRecord record = job_record(entry);
  record.file_params = handler.get_per_file_params(entry.id);
  record.file_params_override = entry.file_params_override;
  return record;
}

// The extension that takes the file: the preferred one when it supports the
// file, else the first that does; none when no candidate does.
runtime::Task<Result<std::optional<ext::storage::Extension>>> choose_extension(
    std::shared_ptr<Handler> handler, const std::vector<Candidate>& candidates, engine::JobRecord record) {
  const std::optional<std::string> preferred =
      co_await handler->stores().user_settings->get(usersettings::settings::preferred_extension, record.media_type);
  ext::jsbridge::models::InputParams params{.id = record.id,
                                            .filesParams = record.files_params,
                                            .mediaType = record.media_type,
                                            .presetsGlobal = record.presets_global,
                                            .presetsOverride = record.presets_override};
  const Candidate* fallback = nullptr;
  for (const Candidate& candidate : candidates) {
    Result<bool> supported = co_await ext::jsbridge::supported_files::check_extension_supports_file(
        candidate.instance, params, record.files_params);
    if (!supported) {
      handler->kept_instances().forget(candidate.extension.name);
      co_return fail(std::move(supported).error());
    }
    if (!*supported) continue;
    if (!preferred || candidate.extension.name == *preferred) co_return candidate.extension;
    if (!fallback) fallback = &candidate;
  }
  if (fallback) co_return fallback->extension;
  co_return std::nullopt;
}

// The admitted files become pending and each goes to its job task.
runtime::Task<Result<void>> start_entries(std::shared_ptr<Handler> handler, std::vector<StartEntry> entries) {
  const auto& state = handler->engine();
  for (const auto& entry : entries) {
    state->execution_presets.remove(entry.id);
    Job pending{Job::Pending{entry.id, entry.input_path}};
    co_await engine::updater::update_job(state, entry.id, std::move(pending), true);
  }

  auto prepared = co_await prepare_candidates(handler);
  if (!prepared) {
    Error error = std::move(prepared).error();
    co_await release_entries(handler, std::move(entries), error);
    co_return fail(std::move(error));
  }
  Candidates candidates = std::move(*prepared);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StartEntry& entry = entries[i];
    auto of_type = candidates.find(entry.media_type);
    Result<engine::JobRecord> record;
    if (of_type != candidates.end() && !of_type->second.empty()) record = entry_record(*handler, entry);
    else record = fail("no-extensions-for-media-type");
    if (!record) {
      std::vector<StartEntry> rest(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(i)),
                                   std::make_move_iterator(entries.end()));
      Error error = std::move(record).error();
      co_await release_entries(handler, std::move(rest), error);
      co_return fail(std::move(error));
    }

    auto chosen = co_await choose_extension(handler, of_type->second, *record);
    std::optional<Error> failure;
    if (!chosen) {
      failure = std::move(chosen).error();
    } else if (!*chosen) {
      failure = Error::msg("cli-extensions-store-extension-missing media-type " +
                           std::string(usersettings::media_type_key_name(entry.media_type)));
    } else {
      handler->start_job(std::move(*record), std::move(**chosen));
      continue;
    }
    co_await engine::updater::fail_job(state, entry.id, entry.input_path, std::nullopt, std::nullopt,
                                       std::move(failure));
  }
  co_return Result<void>{};
}

}  // namespace

Result<void> forward_error_to_frontend(shell::App& app, std::string key, std::string details) {
  frontend_events::AckRequiredEventKind kind{frontend_events::ShowErrorToast{std::move(key), std::move(details)}};
  TRY(frontend_events::raise_ack_required_event(app, std::move(kind)));
  return {};
}

namespace trigger {

std::optional<PreflightFailure> check_input_file(const std::string& path) {
  std::optional<file_paths::FileStamp> stamp;
  return check_input_file(path, std::nullopt, stamp);
}

std::optional<PreflightFailure> check_input_file(const std::string& path,
                                                 const std::optional<file_paths::FileStamp>& read_before,
                                                 std::optional<file_paths::FileStamp>& stamp) {
  file_paths::FileId identity;
  return inspect_input_file(path, identity, read_before, stamp);
}

std::optional<PreflightFailure> check_output_directory(const std::string& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return output_failure("create-error", directory, ec.message());

  const std::optional<std::string> random = utils::random::random_alphanumeric(kProbeRandomLength);
  if (!random) return output_failure("probe-path-error", directory, "random-generator-failed");
  const std::string probe = (std::filesystem::path(directory) / (std::string(kProbePrefix) + *random)).string();
  if (!utils::is_valid_utf8(probe)) return output_failure("probe-path-error", directory, "path-not-utf8");

  // A new file only: never one that is there already or a link elsewhere.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return output_failure("write-error", directory, system_message(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

runtime::Task<Result<void>> trigger_execution(std::shared_ptr<Handler> handler, bool force) {
  co_await handler->wait_until_started();
  const auto& state = handler->engine();
  auto& jobs = state->jobs;

  // The files that can start, in id order: the list is shared with the
  // passes before until a file comes, goes or changes what a pass reads.
  const std::shared_ptr<const std::vector<Handler::PassEntry>> listed = handler->pass_entries();
  std::vector<const Handler::PassEntry*> files;
  files.reserve(listed->size());
  for (const Handler::PassEntry& file : *listed)
    if (force || (!file.cancelled && !file.restart_suppressed)) files.push_back(&file);

  // Each file's phase under one read of the jobs, and what each media type
  // runs already.
  std::vector<Phase> phases(files.size(), Phase::None);
  std::map<MediaType, std::uint64_t> busy_counts;
  jobs.read([&](const auto& table) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto job = table.find(files[i]->id);
      if (job == table.end()) continue;
      phases[i] = engine::state_jobs::Jobs::phase_of(job->second);
      if (phases[i] == Phase::Busy) ++busy_counts[files[i]->media_type];
    }
  });
  // A file without a job is enqueued.
  std::vector<Result<dt::DebugTrace>> traces;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (phases[i] != Phase::None) continue;
    jobs.insert(files[i]->id, queued_job(*files[i]));
    // A queued job has run with no presets yet.
    state->execution_presets.remove(files[i]->id);
    phases[i] = Phase::Queued;
    traces.push_back(enqueued_trace(*files[i]));
  }
  store_traces(*handler, std::move(traces));
  std::map<MediaType, std::uint64_t> allowed_counts;
  for (MediaType type : kAllMediaTypes) {
    busy_counts.try_emplace(type, 0);
    allowed_counts[type] = co_await usersettings::concurrent_jobs(*handler->stores().user_settings, *handler->stores().manifest, type);
  }

  // Every file the visit will check, checked in one go.
  std::vector<InputCheck> checks;
  // Each check's file, and each file's check (none: kNoCheck).
  constexpr std::size_t kNoCheck = static_cast<std::size_t>(-1);
  std::vector<std::size_t> checked_file;
  std::vector<std::size_t> check_of(files.size(), kNoCheck);
  std::unordered_map<std::string, bool> restartable;
  // Kept in place: a waiting input left unread keeps its stamp, a checked one
  // gets what its check read, and a file no longer waiting loses its own.
  Handler::InputStamps stamps = handler->take_input_stamps();
  // A waiting input that passed its checks, and whose directory's watch has
  // heard nothing of it since, passes them again unread; the file admitted
  // is still checked in full.
  const platform::DirectoryWatch::Changes changes = handler->take_input_changes();
  std::vector<bool> unread(files.size(), false);
  std::size_t unread_count = 0;
  utils::StringSet directories;
  std::optional<std::string_view> last_directory;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Handler::PassEntry& file = *files[i];
    const std::string& id = file.id;
    const Phase phase = phases[i];
    const bool finished = phase == Phase::Finished;
    if (force) restartable.emplace(id, finished);
    const bool waiting = phase != Phase::Busy && (!finished || force);
    const auto known = stamps.find(id);
    std::optional<file_paths::FileStamp> stamp;
    if (known != stamps.end()) stamp = known->second;
    const bool leave_unread =
        waiting && stamp && !stamp->through_link && !force && !changes.may_have_changed(file.input_path);
    if (known != stamps.end() && !leave_unread) stamps.erase(known);
    if (!waiting) continue;
    // Neighbours mostly share their directory.
    const std::string_view directory = platform::DirectoryWatch::directory_of(file.input_path);
    if (directory != last_directory && !directories.contains(directory)) directories.emplace(directory);
    last_directory = directory;
    if (leave_unread) {
      unread[i] = true;
      ++unread_count;
      continue;
    }
    check_of[i] = checks.size();
    checked_file.push_back(i);
    checks.push_back({id, file.input_path, handler->added_file(id), stamp});
  }
  // Any other stamp is of a file no longer listed, or left out of this pass.
  if (stamps.size() != unread_count) {
    std::unordered_set<std::string_view> kept;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (unread[i]) kept.insert(files[i]->id);
    std::erase_if(stamps, [&](const auto& entry) { return !kept.contains(entry.first); });
  }
  // Watched before the checks look: a change while they run is heard next pass.
  handler->watch_input_directories(directories);
  CheckSlots checked;
  if (!checks.empty()) {
    CO_TRY(checked, co_await check_inputs(handler, std::move(checks), std::move(restartable)));
  }
  for (std::size_t k = 0; k < checked_file.size(); ++k)
    if (checked.stamps[k]) stamps.insert_or_assign(files[checked_file[k]]->id, *checked.stamps[k]);
  handler->keep_input_stamps(std::move(stamps));

  // Visit the queue in order. A file the visit passes by is taken at the
  // phase the pass began with; one it fails or admits is read again first,
  // as the visit awaits between files. A forced pass reads every file again.
  std::vector<StartEntry> start_list;
  bool waiting = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Handler::PassEntry& file = *files[i];
    const std::string& id = file.id;
    const Phase phase = force ? jobs.phase(id) : phases[i];
    if (phase == Phase::Busy) continue;
    if (phase == Phase::Finished) {
      if (!force) continue;
      CancelJobReason reason = CancelJobReason::make(std::string(kForceRestartReason));
      CO_TRY_VOID(
          co_await engine::state_jobs::cancel_job(std::move(reason), handler->engine(), id, file.input_path, true));
      jobs.insert(id, queued_job(file));
      state->execution_presets.remove(id);
      std::vector<Result<dt::DebugTrace>> restarted;
      restarted.push_back(enqueued_trace(file));
      store_traces(*handler, std::move(restarted));
    }

    std::optional<PreflightFailure> unreadable;
    if (check_of[i] != kNoCheck) {
      unreadable = std::move(checked.results[check_of[i]]);
    } else if (!unread[i]) {
      CO_TRY(unreadable, co_await check_input(handler, file));
    }

    auto busy = busy_counts.find(file.media_type);
    if (busy == busy_counts.end()) co_return fail("exhausting-busy-count-media-type");
    auto allowed = allowed_counts.find(file.media_type);
    if (allowed == allowed_counts.end()) co_return fail("exhausting-allowed-count-media-type");
    const bool full = busy->second >= allowed->second;
    // Unreadable, it fails even while its media type is at its limit.
    if (full && !unreadable) {
      waiting = true;
      continue;
    }
    if (!force) {
      const Phase now = jobs.phase(id);
      if (now == Phase::Busy || now == Phase::Finished) continue;
    }
    if (unreadable) {
      co_await engine::fail_job_with_known_error(state, unreadable->message, id, file.input_path, unreadable->kind);
      continue;
    }
    if (unread[i]) {
      CO_TRY(unreadable, co_await check_input(handler, file));
      if (unreadable) {
        co_await engine::fail_job_with_known_error(state, unreadable->message, id, file.input_path, unreadable->kind);
        continue;
      }
    }

    // The whole record, read as it is now; a file taken out of the list
    // since the pass began is left to its removal.
    std::optional<MediaFile> record = handler->get_file(id);
    if (!record) continue;
    CO_TRY(Admission admission, co_await prepare_entry(handler, std::move(*record)));
    if (admission.failure) {
      co_await engine::fail_job_with_known_error(state, admission.failure->message, id, file.input_path,
                                                 admission.failure->kind);
      continue;
    }
    if (admission.invalid_name) {
      co_await engine::updater::fail_job(state, id, file.input_path, std::nullopt, engine::JobStage::preflight(),
                                         std::move(admission.invalid_name));
      continue;
    }
    ++busy->second;
    start_list.push_back(std::move(*admission.entry));
  }

  // Start what was admitted. The instances are kept for the passes that
  // admit the files still waiting.
  const bool admitted = !start_list.empty();
  Result<void> started;
  if (admitted) started = co_await start_entries(handler, std::move(start_list));
  if (!waiting) handler->kept_instances().clear();
  if (!admitted || !started) co_return std::move(started);
  if (force) {
    const auto& settings = handler->stores().user_settings;
    const std::uint64_t counter = co_await settings->get(usersettings::settings::output_file_counter);
    CO_TRY_VOID(co_await settings->set(usersettings::settings::output_file_counter, counter + 1));
  }
  co_return Result<void>{};
}

}  // namespace trigger

// ---------------------------------------------------------------- the explicit start

runtime::Task<Result<void>> Handler::trigger(std::shared_ptr<Handler> handler, MediaFilesTriggerSource source,
                                             bool forward_errors) {
  auto files = handler->snapshot_files();
  std::vector<std::string> ids;
  for (const auto& entry : files) ids.push_back(entry.first);
  MediaFileExecutionSource triggered{features::analytics::events::execution_source::Triggered{source}};
  handler->set_execution_sources(ids, triggered);

  // Analytics never stop a trigger.
  handler->engine()->durations.mark_triggered();
  Result<void> tracked = co_await mf::analytics::track_execution_trigger(*handler, std::move(source));
  if (!tracked) handler->app().report_error(mf::analytics::kTrackExecutionError, std::move(tracked).error());

  handler->unmark_all(Handler::Mark::Cancelled);
  handler->unmark_all(Handler::Mark::RestartSuppressed);

  auto pass = co_await trigger::trigger_execution(handler, true);
  if (pass) co_return Result<void>{};
  Error error = std::move(pass).error();
  if (frontend_events::is_missing_extension_variable_error(error)) co_return fail(std::move(error));
  shell::App& app = handler->app();
  app.report_error("mf-handler-trigger-error", error);
  if (forward_errors) {
    if (auto forwarded = forward_error_to_frontend(app, "triggerMediaFilesProcessing", error.render()); !forwarded)
      app.report_error("mf-handler-trigger-forward-error", forwarded.error());
  }
  co_return fail(std::move(error));
}

}  // namespace quenlo::features::mf
