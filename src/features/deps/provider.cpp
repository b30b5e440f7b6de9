/*
 * Works out where a manifest dependency lives below the app's local data directory and decides
 * whether the installed copy is still the one the manifest asks for. validate_all runs a task per
 * dependency; validate_dependency compares the file with the stored record and the record with the
 * manifest, then runs the executable and stores the licence text beside the checksum. Mismatches
 * are Error statuses, while steps that could not be carried out are error results, which status_of
 * also turns into statuses. licences serves the stored text without running the executable.
 */
#include "features/deps/provider.hpp"

#include <re2/re2.h>

#include "corvane/path.hpp"
#include "features/deps/download_metadata.hpp"
#include "features/deps/task_failure.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::deps::provider {
namespace {

namespace executor = service::osexec::executor;

// One component that stays inside the dependencies directory.
bool plain_component(std::string_view part) {
  // The name becomes a single directory that delete_dependency_directory removes recursively: an
  // empty name or "." would mean the directory of all dependencies, and ".." or "a/b" would lead
  // elsewhere.
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

// Relative, and no component climbs out.
bool stays_below(std::string_view path) {
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  // Tests one component per pass: "bin/../tool" yields "bin", then "..", and is refused even
  // though it would not climb out. Without a further slash substr takes the whole rest, so the
  // last component is tested before the loop ends.
  while (true) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Result<void> check_name(const ExecutableDependency& dependency) {
  if (!plain_component(dependency.name)) return fail("deps-provider-unsafe-path name=" + dependency.name);
  return {};
}

ValidationStatus error_status(std::string message, std::string details) {
  return {.type = ValidationStatus::Type::Error, .message = std::move(message), .details = std::move(details)};
}

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode_whitespace(text)); }

// A snapshot the receiver is gone for is dropped: the validation goes on.
runtime::Task<void> send_snapshot(const runtime::Sender<ValidationStatuses>& snapshots,
                                  const ValidationStatuses& statuses) {
  Result<void> sent = co_await snapshots.send(statuses);
  ignore_error(sent, "the validation goes on without its receiver");
}

// The name travels with the outcome so that validate_all knows which entry of its map an ended
// task belongs to.
struct Finished {
  std::string name;
  std::optional<Result<ValidationStatus>> outcome;  // none: the task failed
  std::string task_failure;
};

// The task owns its copies of the provider and the dependency.
runtime::Task<Finished> validate_task(Provider provider, ExecutableDependency dependency, std::size_t id) {
  Finished done;
  // Copied first, since the dependency is moved into the validation and a failure still has to be
  // reported under its name.
  done.name = dependency.name;
  std::exception_ptr thrown;
  try {
    Result<ValidationStatus> outcome = co_await provider.validate_dependency(std::move(dependency));
    done.outcome.emplace(std::move(outcome));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    done.task_failure = task_failure::text(id, thrown);
    // A cancelled task only shows up in its status; any other exception is reported as a panic as
    // well.
    if (!task_failure::cancelled(done.task_failure)) runtime::report_panic(thrown);
  }
  co_return done;
}

// Checks the outer optional before the result inside it, as a task that threw has no result to
// look into. The status is moved out, so each Finished is good for one call.
ValidationStatus status_of(Finished& done) {
  if (!done.outcome) return error_status("deps-provider-validation-task-error", done.task_failure);
  if (!*done.outcome) return error_status("deps-provider-validation-executable-error", done.outcome->error().render());
  return std::move(**done.outcome);
}

}  // namespace

std::shared_ptr<Provider> Provider::managed(const shell::App& app) { return app.state().get<Provider>(); }

runtime::Task<Result<std::vector<ExecutableDependency>>> Provider::config() const {
  CO_TRY(remote_config_manifest::ExecutableDependenciesConfig config, co_await storage_.get_config());
  co_return std::move(config.executables);
}

// The first entry with the name wins; an unknown name gives an empty optional, not an error.
runtime::Task<Result<std::optional<ExecutableDependency>>> Provider::dependency(std::string name) const {
  CO_TRY(std::vector<ExecutableDependency> all, co_await config());
  for (auto& d : all)
    if (d.name == name) co_return std::optional<ExecutableDependency>(std::move(d));
  co_return std::optional<ExecutableDependency>();
}

// With the directory "deps", the name "tool" and the archive path "bin/tool" this gives
// deps/tool/bin/tool below the local data directory. Both parts are checked before they are
// joined, and whether the file exists is left to the caller.
Result<std::string> Provider::dependency_executable_path(const ExecutableDependency& dependency) const {
  TRY(check_name(dependency));
  if (!stays_below(dependency.archive_path)) return fail("deps-provider-unsafe-path name=" + dependency.name);
  const std::string relative = TRY(corvane::path::join_string({config_.directory_path, dependency.name, dependency.archive_path}));
  return corvane::path::resolve_string(relative, corvane::path::BaseDirectory::AppLocalData);
}

// Only the name matters here, so an entry with a refused archive path still has a directory that
// can be found and deleted.
Result<std::string> Provider::dependency_directory(const ExecutableDependency& dependency) const {
  TRY(check_name(dependency));
  const std::string relative = TRY(corvane::path::join_string({config_.directory_path, dependency.name}));
  return corvane::path::resolve_string(relative, corvane::path::BaseDirectory::AppLocalData);
}

Result<std::string> Provider::dependencies_directory() const {
  return TRY_CTX(corvane::path::resolve_string(config_.directory_path, corvane::path::BaseDirectory::AppLocalData),
                 "deps-provider-dependencies-directory-absolute-path-error");
}

runtime::Task<Result<void>> Provider::delete_dependency_directory(ExecutableDependency dependency) const {
  const std::string context = "deps-provider-delete-dependency-directory name=" + dependency.name;
  CO_TRY_CTX(const std::string directory, dependency_directory(dependency), context);
  // A directory that is not there counts as deleted, so the call can be repeated. The job holds
  // its own copy of the path and does the recursive removal as blocking work.
  auto remove_job = [directory]() -> Result<void> {
    if (!TRY(corvane::path::blocking::exists(directory))) return {};
    return corvane::path::blocking::remove_dir_all(directory);
  };
  CO_TRY_VOID_CTX(co_await runtime::spawn_blocking(std::move(remove_job)), context);
  co_return Result<void>{};
}

// The licences file sits directly in the dependency's own directory, however deep the archive path
// puts the executable.
Result<std::string> Provider::licences_path(const ExecutableDependency& dependency) const {
  const std::string directory = TRY(dependency_directory(dependency));
  return corvane::path::join_string({directory, kLicencesFileName});
}

runtime::Task<Result<std::optional<std::string>>> Provider::executable_path(std::string name) const {
  CO_TRY(std::optional<ExecutableDependency> found, co_await dependency(std::move(name)));
  if (!found) co_return std::optional<std::string>();
  CO_TRY(std::string path, dependency_executable_path(*found));
  co_return std::optional<std::string>(std::move(path));
}

// The order matters: the executable is run only after its checksum matches the record and the
// record matches the manifest. The first check that fails decides the status, and nothing is
// written to the record unless all of them pass.
runtime::Task<Result<ValidationStatus>> Provider::validate_dependency(ExecutableDependency dependency) const {
  using Type = ValidationStatus::Type;
  // Refers into the coroutine's own parameter, so it lasts across the awaits as long as dependency
  // is not moved from.
  const std::string& name = dependency.name;
  CO_TRY(const std::string path, dependency_executable_path(dependency));

  auto exists_job = [path] { return corvane::path::blocking::exists(path); };
  CO_TRY_CTX(const bool present, co_await runtime::spawn_blocking(std::move(exists_job)),
             "deps-provider-validation-path-exists-error");
  // Answered before hashing so that a missing file gets its own status instead of a checksum
  // error.
  if (!present) co_return error_status("deps-provider-validation-executable-not-found", "path: " + path);

  CO_TRY_CTX(const std::string current, co_await download_metadata::file_sha256(path),
             "deps-provider-validation-checksum name=" + name + " path=" + path);
  const download_metadata::DownloadMetadata wanted = download_metadata::resolve(dependency);

  CO_TRY_CTX(const std::optional<metadata_storage::DependencyMetadataRecord> stored, co_await metadata_.get(name),
             "deps-provider-validation-stored-metadata name=" + name);
  if (!stored) co_return error_status("deps-provider-validation-metadata-not-found", "name: " + name);
  if (stored->schema_version != 1)
    co_return error_status("deps-provider-validation-metadata-schema-mismatch",
                           "name: " + name + ", schema_version: " + std::to_string(stored->schema_version));
  // Tells that the file on disk is no longer the one recorded for this dependency.
  if (!download_metadata::same_sha256(current, stored->app_managed_executable_sha256))
    co_return error_status("deps-provider-validation-metadata-executable-checksum-mismatch",
                           "name: " + name + ", expected: " + stored->app_managed_executable_sha256 +
                               ", actual: " + current);
  // Only the manifest's side is trimmed, so the record has to hold the URL already trimmed or the
  // two never match.
  if (stored->download_url != trimmed(wanted.url))
    co_return error_status("deps-provider-validation-metadata-download-url-mismatch",
                           "name: " + name + ", expected: " + std::string(wanted.url) +
                               ", actual: " + stored->download_url);
  // A manifest that changes the archive's checksum under the same URL also makes the installed
  // copy invalid.
  if (!download_metadata::same_sha256(stored->download_sha256, trimmed(wanted.sha256)))
    co_return error_status("deps-provider-validation-metadata-download-checksum-mismatch",
                           "name: " + name + ", expected: " + std::string(wanted.sha256) +
                               ", actual: " + stored->download_sha256);

  auto executable_job = [path] { return corvane::path::blocking::is_executable_file(path); };
  CO_TRY_CTX(const bool executable, co_await runtime::spawn_blocking(std::move(executable_job)),
             "deps-provider-validation-path-exists-error");
  // A file that is present but cannot be executed gets the same status message as a missing one.
  if (!executable) co_return error_status("deps-provider-validation-executable-not-found", "path: " + path);

  const remote_config_manifest::ExecutableDependencyHealthcheck& check = dependency.healthcheck;
  CO_TRY_CTX(const executor::SimpleCommandOutput output,
             co_await executor::run_and_collect_output(path, check.args, trial_run_),
             "deps-provider-validation-healthcheck-execute-error");
  // The expected code comes from the manifest and need not be 0: with 2 expected, an exit with 0
  // is the failure.
  if (output.code != check.exit_code)
    co_return error_status("deps-provider-validation-executable-healthcheck-failed",
                           "code: " + std::to_string(output.code) + ", expected: " + std::to_string(check.exit_code) +
                               ", stdout: '" + output.stdout + "', stderr: '" + output.stderr + "'");
  if (check.combined_output_regex) {
    // An invalid pattern (no value) and a pattern that is not found (false) end in the same
    // status.
    const std::optional<bool> found = pattern_found(*check.combined_output_regex, combined_output(output));
    if (!found || !*found)
      co_return error_status("deps-provider-validation-executable-healthcheck-regex-error",
                             "regex: " + *check.combined_output_regex);
  }

  // Part of the validation: if the licences cannot be read or the record cannot be written, the
  // dependency does not become valid. The checksum passed on is the one computed before the trial
  // run.
  CO_TRY_VOID(co_await set_healthcheck_metadata(dependency, current));
  co_return ValidationStatus{.type = Type::Success, .message = {}, .details = {}};
}

runtime::Task<Result<void>> Provider::set_healthcheck_metadata(ExecutableDependency dependency,
                                                               std::string sha256) const {
  const std::string& name = dependency.name;
  CO_TRY_CTX(const std::string path, licences_path(dependency), "deps-provider-validation-licences-path name=" + name);
  auto read_job = [path] { return corvane::path::blocking::read_text(path); };
  CO_TRY_CTX(std::string text, co_await runtime::spawn_blocking(std::move(read_job)),
             "deps-provider-validation-read-licences name=" + name + " path=" + path);

  const std::string context = "deps-provider-validation-set-healthcheck-metadata name=" + name;
  // The record is read again and changed as a whole because set replaces all of it; the download
  // fields have to survive. A missing record is an error, as there would be no download data to
  // put in a new one.
  CO_TRY_CTX(std::optional<metadata_storage::DependencyMetadataRecord> record, co_await metadata_.get(name), context);
  if (!record) co_return fail(Error::msg("deps-metadata-store-record-missing name=" + name).context(context));
  // Every start validates again: a record that says all this already is not
  // written again (the texts are megabytes).
  if (record->last_successful_healthcheck_sha256 == sha256 && record->licences_executable_sha256 == sha256 &&
      record->licences_markdown == text)
    co_return Result<void>{};
  // Copied here and moved only on the next line; the other order would store a moved-from string.
  record->last_successful_healthcheck_sha256 = sha256;
  record->licences_executable_sha256 = std::move(sha256);
  record->licences_markdown = std::move(text);
  CO_TRY_VOID_CTX(co_await metadata_.set(name, std::move(*record)), context);
  co_return Result<void>{};
}

// Only this coroutine touches the map, since the tasks hand their results back through join_next,
// so it needs no lock. Three dependencies with different names give five snapshots: the initial
// one, the one with all validating, and one per ended task. Entries that share a name share a
// status, and the last to end decides it.
runtime::Task<ValidationStatuses> Provider::validate_all(std::vector<ExecutableDependency> dependencies,
                                                         runtime::Sender<ValidationStatuses> snapshots) const {
  ValidationStatuses statuses;
  for (const auto& d : dependencies) statuses[d.name] = ValidationStatus{};
  co_await send_snapshot(snapshots, statuses);

  runtime::JoinSet<Finished> tasks;
  std::size_t id = 0;
  for (auto& d : dependencies) {
    // Written before the spawn, which moves d and its name away.
    statuses[d.name] = ValidationStatus{.type = ValidationStatus::Type::Validating, .message = {}, .details = {}};
    tasks.spawn(validate_task(*this, std::move(d), ++id));
  }
  co_await send_snapshot(snapshots, statuses);

  while (true) {
    std::optional<Result<Finished>> next = co_await tasks.join_next();
    // An empty optional means that no task is left; a failed task arrives as a value holding an
    // error and does not end the loop.
    if (!next) break;
    if (*next) {
      statuses[(*next)->name] = status_of(**next);
    } else {
      // The task's own frame failed: its name is not known.
      statuses["unknown"] = error_status("deps-provider-validation-task-error", next->error().render());
    }
    co_await send_snapshot(snapshots, statuses);
  }
  co_return statuses;
}

// Looks the name up in the current manifest, so a record whose dependency has been dropped from it
// is not served. The file is hashed again on each call: text stored for checksum A while the file
// now has B is still returned, with the warning set.
runtime::Task<Result<LicencesMarkdown>> Provider::licences(std::string name) const {
  CO_TRY(const std::optional<ExecutableDependency> dependency, co_await this->dependency(name));
  if (!dependency) co_return fail("deps-provider-licences-dependency-not-found name=" + name);
  CO_TRY(const std::string path, dependency_executable_path(*dependency));
  CO_TRY_CTX(const std::string current, co_await download_metadata::file_sha256(path),
             "deps-provider-licences-current-checksum name=" + name + " path=" + path);
  CO_TRY_CTX(const std::optional<metadata_storage::DependencyMetadataRecord> record, co_await metadata_.get(name),
             "deps-provider-licences-stored-metadata name=" + name);
  if (!record) co_return fail("deps-provider-licences-metadata-not-found name=" + name);
  if (!record->licences_markdown || utils::trim_unicode_whitespace(*record->licences_markdown).empty())
    co_return fail("deps-provider-licences-markdown-missing name=" + name);
  if (!record->licences_executable_sha256) co_return fail("deps-provider-licences-checksum-missing name=" + name);
  co_return LicencesMarkdown{
      .title = name,
      .markdown = *record->licences_markdown,
      .checksum_mismatch_warning = !download_metadata::same_sha256(*record->licences_executable_sha256, current)};
}

// No value for a pattern that does not compile, otherwise whether it occurs anywhere in the
// output: "1\.2" is found in "tool 1.2.3". A pattern that must cover the whole text needs its own
// anchors.
std::optional<bool> pattern_found(const std::string& pattern, const std::string& output) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  // The caller reports a bad pattern as a status, so RE2 need not log it too.
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) return std::nullopt;
  return RE2::PartialMatch(output, re);
}

// The newline keeps the end of one stream from running into the start of the other: "v1" and "ok"
// give "v1\nok". It is added even when stderr is empty, so "v1" alone becomes "v1\n", which a
// healthcheck pattern anchored at the end has to allow for.
std::string combined_output(const executor::SimpleCommandOutput& output) {
  return output.stdout + "\n" + output.stderr;
}

}  // namespace quenlo::features::deps::provider
