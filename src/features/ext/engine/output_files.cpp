#include "features/ext/engine/output_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/path.hpp"
#include "features/filemeta/filemeta.hpp"
#include "features/mf/output_file/provider.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::ext::engine {
namespace {

namespace models = jsbridge::models;
namespace fs_path = corvane::path;

Error os_error(int err) { return Error::msg(std::strerror(err)); }

bool is_output(const models::StagesFile& file) { return std::holds_alternative<models::stages_file::Output>(file); }

// The final path of an `Output` file from the current settings; creates the
// output directory.
runtime::Task<Result<std::string>> final_path(const output_files::Host& host, JobRecord job, models::StagesFile file) {
  const nlohmann::json presets = media_file::job_merged_presets(job);
  CO_TRY(std::optional<mf::CurrentFileParams> own, host.per_file_params_override(job.id));
  CO_TRY(mf::output_file::ResolvedOutputFile resolved,
         co_await host.provider().resolve_output_path(own, job.input_file_path, presets));
  CO_TRY(std::string path, co_await mf::output_file::resolve_temporary_output_path(job.id, resolved, file, true));
  co_return path;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A list or value of extended attributes, read into a buffer sized from it; a
// size that changed between the two calls is read again. Failures give errno.
template <class Read>
std::expected<std::vector<char>, int> read_attribute(Read read) {
  while (true) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    std::vector<char> buf(static_cast<std::size_t>(size));
    if (buf.empty()) return buf;
    const ssize_t got = read(buf.data(), buf.size());
    if (got >= 0) {
      buf.resize(static_cast<std::size_t>(got));
      return buf;
    }
    if (errno != ERANGE) return std::unexpected(errno);
  }
}

// Gives `out` every extended attribute of `in`, as a rename would keep them.
// Those the target file system cannot hold (or only a privileged process may
// set) are left out; a source without attributes has none.
Result<void> copy_attributes(int in, int out, const std::string& from, const std::string& to) {
  auto names = read_attribute([in](char* buf, std::size_t size) { return ::flistxattr(in, buf, size); });
  if (!names) {
    if (names.error() == ENOTSUP) return {};
    return fail(os_error(names.error()).context(fmt::format("fs-list-xattr-error path={}", from)));
  }
  for (std::size_t at = 0; at < names->size();) {
    const std::string name(names->data() + at);
    at += name.size() + 1;
    auto value =
        read_attribute([in, &name](char* buf, std::size_t size) { return ::fgetxattr(in, name.c_str(), buf, size); });
    if (!value) {
      // Removed since the list was read.
      if (value.error() == ENODATA) continue;
      return fail(os_error(value.error()).context(fmt::format("fs-get-xattr-error name={} path={}", name, from)));
    }
    if (::fsetxattr(out, name.c_str(), value->data(), value->size(), 0) == 0) continue;
    // ext4 answers E2BIG or ENOSPC for a value too large for its attribute
    // space: the output is worth more than the attribute.
    if (errno == ENOTSUP || errno == EPERM || errno == E2BIG || errno == ENOSPC) continue;
    return fail(os_error(errno).context(fmt::format("fs-set-xattr-error name={} path={}", name, to)));
  }
  return {};
}

// Copies the bytes, mode, times and extended attributes of `from` into a new
// `to`, synced.
Result<void> copy_file_synced(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return fail(os_error(err));
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(os_error(err));
  }
  int err = 0;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err != 0) break;
  }
  Result<void> attributes;
  if (err == 0) {
    // The metadata steps ran on the source already.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    attributes = copy_attributes(in, out, from, to);
    if (attributes && ::fsync(out) != 0) err = errno;
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (!attributes) {
    ::unlink(to.c_str());
    return attributes;
  }
  if (err != 0) {
    ::unlink(to.c_str());
    return fail(os_error(err));
  }
  return {};
}

struct Staged {
  // The file to rename onto the final path.
  std::string source;
  // Whether `source` is a copy, the temporary file still in place.
  bool copied = false;
};

// The temporary file itself, or, when the final directory is on another file
// system, a synced hidden copy there, so that the last step is a rename in one
// directory. The temporary file stays until that rename succeeded.
Result<Staged> stage_next_to_final(const std::string& temporary, const std::string& final_path) {
  struct stat src {}, dir {};
  const std::string parent = parent_of(final_path);
  if (::stat(temporary.c_str(), &src) != 0 || ::stat(parent.c_str(), &dir) != 0 || src.st_dev == dir.st_dev)
    return Staged{temporary, false};
  const std::string name = name_of(final_path);
  for (unsigned n = 1; n < 1000; ++n) {
    const std::string part =
        parent + "/." + name + (n > 1 ? fmt::format("-{}", n) : std::string()) + ".part";
    if (::access(part.c_str(), F_OK) == 0) continue;
    auto copied = copy_file_synced(temporary, part);
    if (!copied) {
      return fail(std::move(copied).error().context(
          fmt::format("finalize-output-file-copy from={} to={}", temporary, part)));
    }
    return Staged{part, true};
  }
  return fail(fmt::format("finalize-output-file-copy from={} to={}", temporary, parent));
}

// Moves the existing final file to a backup name that nothing holds.
Result<void> backup_existing(const std::string& final_path) {
  const std::int64_t seconds = static_cast<std::int64_t>(std::time(nullptr));
  for (unsigned attempt = 1;; ++attempt) {
    const std::string backup = TRY(media_file::backup_path(final_path, seconds, attempt));
    if (::renameat2(AT_FDCWD, final_path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without no-replace renames: a hard link never replaces.
      if (::link(final_path.c_str(), backup.c_str()) == 0) {
        if (::unlink(final_path.c_str()) == 0) return {};
        err = errno;
      } else {
        err = errno;
      }
    }
    if (err == EEXIST && attempt < 10000) continue;
    return fail(os_error(err).context(fmt::format("fs-rename-error from={} to={}", final_path, backup)));
  }
}

// Puts one temporary file on its final path: staged next to it, the input to
// the Trash first when given, an existing final file backed up, then the
// rename. On a failure the temporary file stays where it was, a staged copy is
// removed, and the error names the temporary file.
Result<void> place_file(const std::string& temporary, const std::string& final_path,
                        const std::optional<std::string>& trash_first) {
  const auto remains = [&](Error e, std::string_view id, const Staged* staged) {
    if (staged && staged->copied) ::unlink(staged->source.c_str());
    return fail(std::move(e).context(fmt::format("{} path={}", id, temporary)));
  };
  constexpr std::string_view kPlace = "finalize-output-file-candidate";
  auto stage = stage_next_to_final(temporary, final_path);
  if (!stage) return remains(std::move(stage).error(), kPlace, nullptr);
  const Staged& staged = *stage;
  if (trash_first)
    if (auto trashed = fs_path::move_to_trash(*trash_first); !trashed)
      return remains(std::move(trashed).error(), kPlace, &staged);
  auto taken = fs_path::blocking::exists(final_path);
  if (!taken) return remains(std::move(taken).error(), kPlace, &staged);
  if (*taken)
    if (auto backup = backup_existing(final_path); !backup)
      return remains(std::move(backup).error(), "postprocess-files-backup-existing-final-output", &staged);
  if (auto moved = fs_path::blocking::rename(staged.source, final_path); !moved)
    return remains(std::move(moved).error(), kPlace, &staged);
  // The output is in place: the temporary file is only a leftover now.
  if (staged.copied) ::unlink(temporary.c_str());
  return {};
}

}  // namespace

// ---------------------------------------------------------------- output_files

namespace output_files {

runtime::Task<Result<std::string>> create_temporary_directory(std::string name) {
  CO_TRY_CTX(std::string relative, fs_path::join_string({"temporary-jsext", name}), "cli-ext-new-tmp-dir-path");
  CO_TRY_CTX(std::string dir, fs_path::resolve_string(relative, fs_path::BaseDirectory::AppCache),
             "cli-ext-new-tmp-dir");
  auto create = [dir] { return fs_path::blocking::create_dir_all(dir); };
  CO_TRY_VOID_CTX(co_await runtime::spawn_blocking(std::move(create)), "cli-ext-new-tmp-dir-create");
  co_return dir;
}

bool same_path(std::string_view a, std::string_view b) {
  const auto normalise = [](std::string_view p) {
    std::string text(p);
    if (char* real = ::realpath(text.c_str(), nullptr)) {
      text = real;
      ::free(real);
    }
    text = utils::utf8_lossy(text);
    for (char& c : text)
      if (c == '/') c = '\\';
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    return text;
  };
  return normalise(a) == normalise(b);
}

runtime::Task<Result<bool>> input_moves_to_trash(const Host& host, JobRecord job) {
  if (job.source && std::holds_alternative<mf::source::ClipboardMonitor>(*job.source)) co_return false;
  CO_TRY(std::optional<mf::CurrentFileParams> own, host.per_file_params_override(job.id));
  if (own && own->inputFileBehaviour) co_return *own->inputFileBehaviour == mf::InputFileBehaviourParams::MoveToTrash;
  CO_TRY(mf::CurrentFileParams selected, co_await host.selected_file_params());
  co_return selected.inputFileBehaviour == mf::InputFileBehaviourParams::MoveToTrash;
}

runtime::Task<Result<std::optional<PreflightConflict>>> preflight_output_paths(const Host& host, JobRecord job,
                                                                                StagesFiles files) {
  CO_TRY(bool trash, co_await input_moves_to_trash(host, job));
  // The input is going away, so an output may take its place.
  if (trash) co_return std::nullopt;
  for (const auto& entry : files) {
    if (!is_output(entry.second)) continue;
    CO_TRY(std::string path, co_await final_path(host, job, entry.second));
    if (same_path(path, job.input_file_path)) {
      PreflightConflict conflict;
      conflict.message = fmt::format("output-file-is-input-file input_path={} output_path={}", job.input_file_path, path);
      co_return conflict;
    }
  }
  co_return std::nullopt;
}

runtime::Task<Result<void>> predict_output_files(Host& host, JobRecord job, StagesFiles files) {
  std::vector<std::string> paths;
  for (const auto& entry : files) {
    if (!is_output(entry.second)) continue;
    CO_TRY(std::string path, co_await final_path(host, job, entry.second));
    paths.push_back(std::move(path));
  }
  co_return host.set_predicted_outputs(job.id, std::move(paths));
}

runtime::Task<Result<PreparedOutputFiles>> prepare_output_files(const Host& host, JobRecord job, StagesFiles files,
                                                                std::string label) {
  PreparedOutputFiles out;
  out.files.emplace("input", job.input_file_path);
  const nlohmann::json presets = media_file::job_merged_presets(job);
  for (const auto& entry : files) {
    CO_TRY(std::optional<mf::CurrentFileParams> own, host.per_file_params_override(job.id));
    CO_TRY(mf::output_file::ResolvedOutputFile resolved,
           co_await host.provider().resolve_output_path(own, job.input_file_path, presets));
    CO_TRY(std::string path,
           co_await mf::output_file::resolve_temporary_output_path(label, resolved, entry.second, false));
    out.files[entry.first] = path;
    out.temporary_outputs.push_back(std::move(path));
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
    auto steps = [input, output, image_mode, copy_fs] { return run_metadata_steps(input, output, image_mode, copy_fs); };
    CO_TRY(std::vector<StepFailure> failures, co_await runtime::spawn_blocking(std::move(steps)));
    for (const auto& f : failures) host.app().report_error(f.id, f.error);

    auto read_size = [output] { return fs_path::blocking::file_size(output); };
    auto size = co_await runtime::spawn_blocking(std::move(read_size));
    media_file::CandidateFile candidate;
    candidate.temporary_path = output;
    candidate.final_path = std::move(final);
    candidate.size = size.value_or(0);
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

Result<std::string> backup_path(std::string_view final_path, std::int64_t unix_seconds, unsigned attempt) {
  const std::string path(final_path);
  const std::string name = name_of(path);
  if (name.empty() || name == "." || name == "..")
    return fail(fmt::format("postprocess-files-backup-existing-final-output-file-stem path={}", final_path));
  std::string stem = name;
  std::optional<std::string> extension;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  std::string backup = fmt::format("{} - BACKUP {}", stem, unix_seconds);
  if (attempt > 1) backup += fmt::format(" ({})", attempt);
  if (extension) backup += "." + *extension;
  const std::string out = path.find('/') == std::string::npos ? backup : parent_of(path) + "/" + backup;
  if (!utils::is_valid_utf8(out))
    return fail(fmt::format("postprocess-files-backup-existing-final-output-path-to-str path={}", utils::utf8_lossy(out)));
  return out;
}

runtime::Task<void> remove_files_except(std::vector<std::string> paths, std::string kept) {
  auto remove = [paths, kept] {
    for (const auto& p : paths)
      if (!output_files::same_path(p, kept)) (void)fs_path::blocking::remove_file(p);
  };
  (void)co_await runtime::spawn_blocking(std::move(remove));
}

runtime::Task<Result<FinalizedOutput>> finalize_successful_candidate(output_files::Host& host,
                                                                     SuccessfulCandidate candidate) {
  const JobRecord& job = candidate.job;
  const nlohmann::json presets = job_merged_presets(job);
  CO_TRY_VOID(host.set_execution_presets(job.id, candidate.iteration_number(), presets));
  CO_TRY(bool trash, co_await output_files::input_moves_to_trash(host, job));
  bool trashed = false;
  const std::string input = job.input_file_path;

  FinalizedOutput out;
  for (const auto& file : candidate.files) {
    const std::string temporary = file.temporary_path;
    const std::string final = file.final_path;
    std::optional<std::string> trash_first;
    if (trash && !trashed && output_files::same_path(final, input)) trash_first = input;
    auto place = [temporary, final, trash_first] { return place_file(temporary, final, trash_first); };
    CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(place)));
    trashed = trashed || trash_first.has_value();

    auto read_size = [final] { return fs_path::blocking::file_size(final); };
    auto size = co_await runtime::spawn_blocking(std::move(read_size));
    OutputFileInfo info;
    info.path = final;
    info.size = size.value_or(file.size);
    out.files.push_back(std::move(info));
  }
  if (trash && !trashed) {
    auto to_trash = [input] { return fs_path::move_to_trash(input); };
    CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(to_trash)));
  }
  co_await remove_files_except(candidate.temporary_outputs, input);
  out.job = candidate.job;
  out.extension_name = candidate.extension_name;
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
