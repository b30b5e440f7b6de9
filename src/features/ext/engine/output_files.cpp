#include "features/ext/engine/output_files.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/path.hpp"
#include "features/ext/engine/placement.hpp"
#include "features/filemeta/filemeta.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "features/mf/output_file/provider.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::ext::engine {
namespace {

namespace models = jsbridge::models;
namespace fs_path = corvane::path;

bool is_output(const models::StagesFile& file) { return std::holds_alternative<models::stages_file::Output>(file); }

// The job's output, resolved from the current settings.
runtime::Task<Result<mf::output_file::ResolvedOutputFile>> resolve_output(const output_files::Host& host,
                                                                          const JobRecord& job) {
  const nlohmann::json presets = media_file::job_merged_presets(job);
  CO_TRY(std::optional<mf::CurrentFileParams> own, host.per_file_params_override(job.id));
  co_return co_await host.provider().resolve_output_path(own, job.input_file_path, presets);
}

// The final path of one `Output` file from the current settings; creates the
// output directory.
runtime::Task<Result<std::string>> final_path(const output_files::Host& host, JobRecord job, models::StagesFile file) {
  CO_TRY(mf::output_file::ResolvedOutputFile resolved, co_await resolve_output(host, job));
  co_return co_await mf::output_file::resolve_temporary_output_path(job.id, std::move(resolved), std::move(file), true);
}

}  // namespace

// ---------------------------------------------------------------- output_files

namespace output_files {

runtime::Task<Result<void>> Host::record_outputs(const JobRecord&, const std::string&,
                                                 const std::vector<OutputFileInfo>&) {
  co_return Result<void>{};
}

runtime::Task<Result<std::string>> create_temporary_directory(std::string name) {
  CO_TRY_CTX(std::string relative, fs_path::join_string({"temporary-jsext", name}), "cli-ext-new-tmp-dir-path");
  CO_TRY_CTX(std::string dir, fs_path::resolve_string(relative, fs_path::BaseDirectory::AppCache),
             "cli-ext-new-tmp-dir");
  auto create = [dir] { return fs_path::blocking::create_dir_all(dir); };
  CO_TRY_VOID_CTX(co_await runtime::spawn_blocking(std::move(create)), "cli-ext-new-tmp-dir-create");
  co_return dir;
}

namespace {

// The compared form of a path as resolved (or as given when it cannot be).
std::string compared_text(std::string text) {
  text = utils::utf8_lossy(text);
  for (char& c : text)
    if (c == '/') c = '\\';
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

std::optional<std::string> resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string text(real);
  ::free(real);
  return text;
}

}  // namespace

std::string compared_path(std::string_view p) {
  std::string text(p);
  return compared_text(resolved(text).value_or(std::move(text)));
}

namespace {

// What realpath gives for `path`, found with one lstat and its directory
// resolved once for all the paths in it; none when it takes realpath itself
// (a link, an odd spelling, a directory that does not resolve).
std::optional<std::string> resolved_in(const std::string& path,
                                       std::unordered_map<std::string, std::optional<std::string>>& directories) {
  const std::size_t slash = path.rfind('/');
  if (!path.starts_with('/') || slash + 1 == path.size()) return std::nullopt;
  const std::string_view leaf = std::string_view(path).substr(slash + 1);
  if (leaf == "." || leaf == "..") return std::nullopt;
  struct ::stat status {};
  // Nothing there: realpath fails as well, and the path is compared as given.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return path;
    return std::nullopt;
  }
  if (S_ISLNK(status.st_mode)) return std::nullopt;
  auto [directory, fresh] = directories.try_emplace(path.substr(0, slash == 0 ? 1 : slash));
  if (fresh) directory->second = resolved(directory->first);
  if (!directory->second) return std::nullopt;
  std::string joined = *directory->second;
  if (joined != "/") joined += '/';
  joined.append(leaf);
  return joined;
}

}  // namespace

std::unordered_set<std::string> compared_paths(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> out;
  std::unordered_map<std::string, std::optional<std::string>> directories;
  for (const std::string& path : paths) {
    std::optional<std::string> quick = resolved_in(path, directories);
    out.insert(quick ? compared_text(std::move(*quick)) : compared_path(path));
  }
  return out;
}

bool held_at(const std::string& path, const mf::output_file::HeldNames& held) {
  struct ::stat status {};
  if (::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    // Nothing there, so `path` compares as given. A held path that resolves
    // names a file that exists: only one compared as given can match.
    const std::string text = compared_text(path);
    const bool plain = mf::output_file::spelled_plainly(path);
    const auto alike = [&](const std::string& other) {
      const bool same =
          plain && mf::output_file::spelled_plainly(other) ? other == path : compared_text(other) == text;
      return same && compared_path(other) == text;
    };
    // A plain spelling is alike only to itself, which bears its name, or to
    // a path spelled otherwise.
    if (plain) return held.any_named(mf::file_paths::name_view(path), alike) || held.any_unplain(alike);
    return held.any_path(alike);
  }
  return compared_paths(held.paths()).contains(compared_path(path));
}

bool same_path(std::string_view a, std::string_view b) { return compared_path(a) == compared_path(b); }

runtime::Task<Result<bool>> input_moves_to_trash(const Host& host, JobRecord job) {
  if (job.source && std::holds_alternative<mf::source::ClipboardMonitor>(*job.source)) co_return false;
  CO_TRY(std::optional<mf::CurrentFileParams> own, host.per_file_params_override(job.id));
  if (own && own->inputFileBehaviour) co_return *own->inputFileBehaviour == mf::InputFileBehaviourParams::MoveToTrash;
  CO_TRY(mf::CurrentFileParams selected, co_await host.selected_file_params());
  co_return selected.inputFileBehaviour == mf::InputFileBehaviourParams::MoveToTrash;
}

runtime::Task<FinalPaths> final_paths(const Host& host, JobRecord job, const StagesFiles& files) {
  std::vector<models::StagesFile> outputs;
  for (const auto& entry : files)
    if (is_output(entry.second)) outputs.push_back(entry.second);
  FinalPaths finals;
  if (outputs.empty()) co_return finals;
  Result<mf::output_file::ResolvedOutputFile> resolved = co_await resolve_output(host, job);
  if (!resolved) {
    finals.failure = std::move(resolved).error();
    co_return finals;
  }
  finals.resolved = *resolved;
  mf::output_file::StagePaths paths =
      co_await mf::output_file::resolve_temporary_output_paths(job.id, std::move(*resolved), std::move(outputs), true);
  finals.paths = std::move(paths.paths);
  finals.failure = std::move(paths.failure);
  co_return finals;
}

runtime::Task<Result<std::optional<PreflightConflict>>> preflight_output_paths(const Host& host, JobRecord job,
                                                                                const FinalPaths& finals) {
  CO_TRY(bool trash, co_await input_moves_to_trash(host, job));
  // The input is going away, so an output may take its place.
  if (trash) co_return std::nullopt;
  for (const std::string& path : finals.paths) {
    if (same_path(path, job.input_file_path)) {
      PreflightConflict conflict;
      conflict.message = fmt::format("output-file-is-input-file input_path={} output_path={}", job.input_file_path, path);
      co_return conflict;
    }
  }
  if (finals.failure) co_return fail(*finals.failure);
  co_return std::nullopt;
}

Result<void> predict_output_files(Host& host, const JobRecord& job, const FinalPaths& finals) {
  if (finals.failure) return fail(*finals.failure);
  host.set_predicted_outputs(job.id, finals.paths);
  return {};
}

runtime::Task<Result<PreparedOutputFiles>> prepare_output_files(const Host& host, JobRecord job, StagesFiles files,
                                                                std::string label,
                                                                std::optional<mf::output_file::ResolvedOutputFile> resolved) {
  PreparedOutputFiles out;
  out.files.emplace("input", job.input_file_path);
  if (files.empty()) co_return out;
  // A job whose output cannot be resolved does not run.
  if (!resolved) {
    CO_TRY(mf::output_file::ResolvedOutputFile now, co_await resolve_output(host, job));
    resolved = std::move(now);
  }
  std::vector<models::StagesFile> stage_files;
  for (const auto& entry : files) stage_files.push_back(entry.second);
  mf::output_file::StagePaths paths = co_await mf::output_file::resolve_temporary_output_paths(
      std::move(label), std::move(*resolved), std::move(stage_files), false);
  if (paths.failure) co_return fail(std::move(*paths.failure));
  std::size_t i = 0;
  for (const auto& entry : files) {
    out.files[entry.first] = paths.paths[i];
    out.temporary_outputs.push_back(std::move(paths.paths[i]));
    ++i;
  }
  co_return out;
}

namespace {

struct StepFailure {
  const char* id;
  Error error;
};

// The metadata steps of one file; each failure is kept and the next step runs.
std::vector<StepFailure> run_metadata_steps(const std::string& input, const std::string& output,
                                            std::optional<filemeta::ImageMetadataMode> image_mode, bool copy_fs) {
  std::vector<StepFailure> failures;
  if (image_mode)
    if (auto r = filemeta::apply_image_metadata(input, output, *image_mode); !r)
      failures.push_back({"apply-image-metadata-macos", std::move(r).error()});
  if (copy_fs) {
    if (auto r = filemeta::copy_time_metadata(input, output); !r)
      failures.push_back({"copy-metadata-time", std::move(r).error()});
    if (auto r = filemeta::copy_finder_metadata(input, output); !r)
      failures.push_back({"copy-metadata-finder", std::move(r).error()});
  }
  return failures;
}

}  // namespace

runtime::Task<Result<std::vector<media_file::CandidateFile>>> postprocess_output_files(
    const Host& host, JobRecord job, StagesFiles files, std::map<std::string, std::string> output_files) {
  CO_TRY(std::optional<mf::CurrentFileParams> own, host.per_file_params(job.id));
  CO_TRY(bool trash, co_await input_moves_to_trash(host, job));
  const nlohmann::json presets = media_file::job_merged_presets(job);
  bool copy_fs = false;
  if (own && own->enableCopyFsMetadata) {
    copy_fs = *own->enableCopyFsMetadata;
  } else {
    copy_fs = co_await host.enable_copy_fs_metadata();
  }
  std::optional<filemeta::ImageMetadataMode> image_mode;
  if (job.media_type == mf::MediaType::Image) {
    const bool keep = presets.is_object() && presets.contains("metadata") && presets["metadata"].is_object() &&
                      presets["metadata"].value("type", nlohmann::json()) == "original";
    image_mode = keep ? filemeta::ImageMetadataMode::Keep : filemeta::ImageMetadataMode::Strip;
  }

  std::vector<media_file::CandidateFile> candidates;
  for (const auto& entry : files) {
    if (!is_output(entry.second)) continue;
    auto temporary = output_files.find(entry.first);
    if (temporary == output_files.end()) co_return fail(fmt::format("missing-intermediate-path {}", entry.first));
    CO_TRY(std::string final, co_await final_path(host, job, entry.second));
    if (!trash && same_path(final, job.input_file_path)) co_return fail("output-file-is-input-file");

    const std::string input = job.input_file_path;
    const std::string output = temporary->second;
    // The steps may rewrite the output: its size is read after them, on the same hop.
    auto steps = [input, output, image_mode, copy_fs] {
      std::vector<StepFailure> failures = run_metadata_steps(input, output, image_mode, copy_fs);
      return std::make_pair(std::move(failures), fs_path::blocking::file_size(output).value_or(0));
    };
    CO_TRY(auto stepped, co_await runtime::spawn_blocking(std::move(steps)));
    for (const auto& f : stepped.first) host.app().report_error(f.id, f.error);

    media_file::CandidateFile candidate;
    candidate.temporary_path = output;
    candidate.final_path = std::move(final);
    candidate.size = stepped.second;
    candidates.push_back(std::move(candidate));
  }
  co_return candidates;
}

}  // namespace output_files

// ---------------------------------------------------------------- media_file

namespace media_file {

nlohmann::json job_merged_presets(const JobRecord& job) {
  return jsbridge::models::merge_override(job.presets_global, job.presets_override);
}

std::string quality_type(const nlohmann::json& presets) {
  if (presets.is_object()) {
    auto it = presets.find("quality");
    if (it != presets.end() && it->is_object()) {
      auto type = it->find("type");
      if (type != it->end() && type->is_string()) return type->get<std::string>();
    }
  }
  return "original";
}

void push_unique(std::vector<std::string>& list, std::string text) {
  for (const auto& t : list)
    if (t == text) return;
  list.push_back(std::move(text));
}

runtime::Task<void> remove_files_except(std::vector<std::string> paths, std::string kept) {
  auto remove = [paths, kept] {
    for (const auto& p : paths)
      if (!output_files::same_path(p, kept))
        ignore_error(fs_path::blocking::remove_file(p), "a temporary output that cannot be removed stays");
  };
  ignore_error(co_await runtime::spawn_blocking(std::move(remove)), "a temporary output that cannot be removed stays");
}

namespace {

std::string parent_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The chain on one line, as a file's warning shows it.
std::string one_line(const Error& error) {
  std::string text;
  for (const std::string& layer : error.chain()) text += (text.empty() ? "" : ": ") + layer;
  return text;
}

// Why the candidate's files cannot be placed: a full file system under the
// intermediate outputs, or an output with no byte in it.
std::optional<std::string> unwritten_output(const std::vector<CandidateFile>& files) {
  std::vector<std::string> temporaries;
  std::vector<std::string> directories;
  for (const CandidateFile& file : files) {
    temporaries.push_back(file.temporary_path);
    push_unique(directories, parent_directory(file.temporary_path));
  }
  if (auto dir = placement::full_directory(directories)) return "intermediate-output-disk-full path=" + *dir;
  if (auto file = placement::empty_file(temporaries)) return "intermediate-output-empty path=" + *file;
  return std::nullopt;
}

std::string input_changed(const std::string& input, const std::vector<OutputFileInfo>& placed) {
  std::string text = "input-file-changed-during-processing path=" + input;
  if (!placed.empty()) text += " output_path=" + placed.front().path;
  return text;
}

// The input goes to the Trash only while it is the admitted file and no other
// descriptor has it open (the lease is held over the move); what keeps it is
// the error, none when it went.
struct TrashResult {
  bool changed = false;
  std::optional<Error> kept;
};

TrashResult trash_input(const std::string& input, const std::optional<InputIdentity>& admitted) {
  const auto keep = [&](Error e) { return TrashResult{false, std::move(e).context("trash-delete-error path=" + input)}; };
  auto access = fs_path::blocking::SoleAccess::take(input);
  ignore_error(access, "told only when the input is still the one admitted");
  auto now = placement::identity_of(input);
  if (!now) return keep(std::move(now).error());
  if (!*now) return keep(Error::msg(std::strerror(ENOENT)));
  if (!admitted || **now != *admitted) return TrashResult{true, std::nullopt};
  if (!access) return keep(std::move(access).error());
  if (auto trashed = fs_path::move_to_trash(input); !trashed) return TrashResult{false, std::move(trashed).error()};
  return {};
}

// The failure of moving the file to the Trash, none when it went.
std::optional<Error> trash_original(const std::string& original) {
  if (auto trashed = fs_path::move_unopened_to_trash(original); !trashed) return std::move(trashed).error();
  return std::nullopt;
}

// `final`, or when a listed file lies there, the first counter name beside it
// that nothing lies at and no listed file holds.
Result<std::string> free_of_listed_files(const std::string& final, const mf::output_file::HeldNames& held) {
  if (!output_files::held_at(final, held)) return final;
  // Each listed path is resolved once, not once per candidate name.
  const std::unordered_set<std::string> resolved = output_files::compared_paths(held.paths());
  const auto listed = [&resolved](const std::string& path) {
    return resolved.contains(output_files::compared_path(path));
  };
  for (unsigned n = 1; n < 10000; ++n) {
    std::string candidate = placement::counter_path(final, n);
    std::error_code ec;
    if (!listed(candidate) && !std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
  return fail("output-file-no-free-name path=" + final);
}

// What a placing hop hands back: where the output went, and its size when
// it could be read.
template <class T>
struct Placed {
  T value;
  std::optional<std::uint64_t> size;
};

std::optional<std::uint64_t> size_of(const std::string& path) {
  Result<std::uint64_t> size = fs_path::blocking::file_size(path);
  if (!size) return std::nullopt;
  return *size;
}

// The output that takes the input's place: staged beside it, then, once the
// row naming the outputs (this one on the input's path) is on the disk,
// exchanged with it; when the row cannot be written, placed beside it. Its
// entry goes to `at` in the outputs.
runtime::Task<Result<placement::Replacement>> replace_input(output_files::Host& host, FinalizedOutput& out,
                                                            CandidateFile file, std::size_t at,
                                                            std::optional<InputIdentity> admitted) {
  const std::string temporary = file.temporary_path;
  const std::string input = out.job.input_file_path;
  const std::string job_id = out.job.id;
  auto staging = [temporary, input, admitted, job_id] {
    return placement::stage_replacement(temporary, input, admitted, job_id);
  };
  using Staging = std::variant<placement::Replacement, placement::PendingReplacement>;
  CO_TRY(Staging staged, co_await runtime::spawn_blocking(std::move(staging)));
  std::optional<Placed<placement::Replacement>> placed;
  if (auto* decided = std::get_if<placement::Replacement>(&staged)) {
    const std::string path = decided->output_path;
    auto sizing = [path] { return size_of(path); };
    CO_TRY(std::optional<std::uint64_t> size, co_await runtime::spawn_blocking(std::move(sizing)));
    placed = Placed<placement::Replacement>{std::move(*decided), size};
  } else {
    std::vector<OutputFileInfo> expected = out.files;
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), OutputFileInfo{input, file.size});
    Result<void> recorded = co_await host.record_outputs(out.job, out.extension_name, expected);
    std::optional<Error> unrecorded;
    if (!recorded) unrecorded = std::move(recorded).error();
    auto exchanging = [pending = std::get<placement::PendingReplacement>(std::move(staged)),
                       unrecorded = std::move(unrecorded)]() mutable -> Result<Placed<placement::Replacement>> {
      Result<placement::Replacement> done =
          unrecorded ? placement::place_beside_input(std::move(pending), std::move(*unrecorded))
                     : placement::exchange_with_input(std::move(pending));
      placement::Replacement replacement = TRY(std::move(done));
      const std::optional<std::uint64_t> placed_size = size_of(replacement.output_path);
      return Placed<placement::Replacement>{std::move(replacement), placed_size};
    };
    CO_TRY(placed, co_await runtime::spawn_blocking(std::move(exchanging)));
  }
  OutputFileInfo info;
  info.path = placed->value.output_path;
  info.size = placed->size.value_or(file.size);
  out.files.insert(out.files.begin() + static_cast<std::ptrdiff_t>(at), std::move(info));
  co_return std::move(placed->value);
}

}  // namespace

runtime::Task<Result<FinalizedOutput>> finalize_successful_candidate(output_files::Host& host,
                                                                     SuccessfulCandidate candidate) {
  const JobRecord& job = candidate.job;
  const nlohmann::json presets = job_merged_presets(job);
  host.set_execution_presets(job.id, candidate.iteration_number(), presets);
  CO_TRY(bool trash, co_await output_files::input_moves_to_trash(host, job));
  const std::string input = job.input_file_path;
  const std::string job_id = job.id;
  const std::optional<InputIdentity> admitted = job.input_identity;

  FinalizedOutput out;
  out.job = candidate.job;
  out.extension_name = candidate.extension_name;
  const std::vector<CandidateFile> files = candidate.files;
  auto checking = [files] { return unwritten_output(files); };
  CO_TRY(out.failure, co_await runtime::spawn_blocking(std::move(checking)));
  if (out.failure) {
    co_await remove_files_except(candidate.temporary_outputs, input);
    co_return out;
  }

  // The outputs that leave the input where it is are placed first; the one
  // that takes its place waits for the job's outcome to be durable.
  std::optional<CandidateFile> replacing;
  std::size_t replacing_at = 0;
  for (const auto& file : candidate.files) {
    if (trash && !replacing && output_files::same_path(file.final_path, input)) {
      replacing = file;
      replacing_at = out.files.size();
      continue;
    }
    const std::string temporary = file.temporary_path;
    const std::string final = file.final_path;
    // A file of the list may have come to lie there while the job ran: the
    // output takes a free counter name rather than moving it aside.
    CO_TRY(mf::output_file::HeldNames held, host.held_paths(input));
    // The free name, the move and the size on one hop.
    auto placing = [temporary, final, held, job_id]() -> Result<Placed<std::string>> {
      std::string chosen = TRY(free_of_listed_files(final, held));
      TRY(placement::place_output(temporary, chosen, job_id));
      const std::optional<std::uint64_t> placed_size = size_of(chosen);
      return Placed<std::string>{std::move(chosen), placed_size};
    };
    CO_TRY(Placed<std::string> placed, co_await runtime::spawn_blocking(std::move(placing)));
    OutputFileInfo info;
    info.path = std::move(placed.value);
    info.size = placed.size.value_or(file.size);
    out.files.push_back(std::move(info));
  }

  // Where the original went when an output took its place, and what kept it.
  std::optional<std::string> original;
  std::optional<Error> kept;
  if (replacing) {
    CO_TRY(placement::Replacement replacement,
           co_await replace_input(host, out, *replacing, replacing_at, admitted));
    original = replacement.original_path;
    if (replacement.outcome == placement::Replacement::Outcome::InputGone)
      kept = Error::msg(std::strerror(ENOENT)).context("trash-delete-error path=" + input);
    if (replacement.outcome == placement::Replacement::Outcome::InputKept)
      kept = std::move(*replacement.kept).context("trash-delete-error path=" + input);
    if (replacement.outcome == placement::Replacement::Outcome::InputChanged) out.failure = input_changed(input, {});
  }
  if (out.failure) out.failure = input_changed(input, out.files);

  if (trash && !out.failure && !replacing) {
    // The row that names the outputs is on the disk before the input leaves.
    Result<void> recorded = co_await host.record_outputs(out.job, out.extension_name, out.files);
    if (recorded) {
      auto trashing = [input, admitted] { return trash_input(input, admitted); };
      CO_TRY(TrashResult result, co_await runtime::spawn_blocking(std::move(trashing)));
      if (result.changed) out.failure = input_changed(input, out.files);
      kept = std::move(result.kept);
    } else {
      kept = std::move(recorded).error().context("trash-delete-error path=" + input);
    }
  } else if (original) {
    // The original lies under its backup name beside the output.
    const std::string at = *original;
    auto trashing = [at] { return trash_original(at); };
    CO_TRY(kept, co_await runtime::spawn_blocking(std::move(trashing)));
  }
  if (kept) {
    // The work is done: the job completes, and the input stays with this warning.
    out.warning = one_line(*kept);
    host.app().report_error("finalize-input-trash-error", *kept);
  }
  std::vector<std::string> placed;
  for (const OutputFileInfo& info : out.files) placed.push_back(info.path);
  host.set_predicted_outputs(job.id, std::move(placed));
  co_await remove_files_except(candidate.temporary_outputs, input);
  co_return out;
}

runtime::Task<void> clean_candidate(output_files::Host& host, SuccessfulCandidate candidate) {
  debug_traces::InnerEvent::OutputSizeRetryCandidateCleaned cleaned;
  cleaned.iteration_index = candidate.iteration_index;
  cleaned.quality = candidate.quality;
  cleaned.paths_count = candidate.temporary_outputs.size();
  debug_traces::InnerEvent event;
  event.value = std::move(cleaned);
  co_await host.record_trace(candidate.job, candidate.extension_name, std::move(event));
  co_await remove_files_except(candidate.temporary_outputs, candidate.job.input_file_path);
}

runtime::Task<void> clean_retained_candidate(output_files::Host& host, std::optional<SuccessfulCandidate> candidate) {
  if (!candidate) co_return;
  co_await clean_candidate(host, std::move(*candidate));
}

}  // namespace media_file

}  // namespace quenlo::features::ext::engine
