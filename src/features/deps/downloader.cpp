/*
 * Downloads, unpacks, checks and records dependency executables in parallel, and writes the
 * reinstall events as JSON. force_download_all spawns one task per name; a task skips a dependency
 * that is already valid, or else clears its directory, fetches and unzips the archive, compares
 * the checksum and stores the metadata. The tasks share one StatusBoard, a map behind a mutex,
 * whose snapshots go through a channel to a forwarder that emits them to the app. The board owns
 * the sender, so the channel stays open while a task still holds the board. force_download_all
 * does not check the claim itself; callers take it first.
 */
#include "features/deps/downloader.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "codec/writer.hpp"
#include "corvane/path.hpp"
#include "features/deps/download_metadata.hpp"
#include "features/deps/task_failure.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::deps::downloader {
namespace {

using Type = DownloaderStatus::Type;

DownloaderStatus plain(Type type) { return {.type = type, .percentage = 0, .message = {}, .details = {}}; }

DownloaderStatus error_status(std::string message, std::string details) {
  return {.type = Type::Error, .percentage = 0, .message = std::move(message), .details = std::move(details)};
}

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode_whitespace(text)); }

// Each name once, at its first entry: two tasks of one name would clear and
// fill the same directory at the same time.
std::vector<ExecutableDependency> first_of_each_name(std::vector<ExecutableDependency> dependencies) {
  std::vector<ExecutableDependency> out;
  // insert answers true only for a name not seen before, and it copies the name before the entry
  // is moved. The order of the first entries is kept.
  std::set<std::string> seen;
  for (auto& d : dependencies)
    if (seen.insert(d.name).second) out.push_back(std::move(d));
  return out;
}

// Passes the archiver's events for one dependency on to the shared board. It holds the board by
// shared_ptr, so the board lives as long as an observer may still write to it.
class BoardObserver final : public service::archiver::Observer {
 public:
  BoardObserver(std::shared_ptr<StatusBoard> board, std::string name)
      : board_(std::move(board)), name_(std::move(name)) {}
  // Waits until the snapshot is sent, so these events hold the archiver back when the receiver is
  // slow.
  runtime::Task<void> deliver(service::archiver::ArchiverEvent event) override {
    board_->set(name_, from_archiver_event(event));
    co_await board_->publish();
  }
  // Progress does not wait: if the channel is full this snapshot is lost, but the board keeps the
  // percentage and the next snapshot carries it.
  void offer(service::archiver::Progress progress) override {
    board_->set(name_, from_archiver_event(progress));
    board_->offer();
  }

 private:
  std::shared_ptr<StatusBoard> board_;
  std::string name_;
};

}  // namespace

// ---------------------------------------------------------------- the board

void StatusBoard::set(const std::string& name, DownloaderStatus status) {
  // Parallel tasks write here, so the map is changed under the lock. A name not yet on the board
  // is added, a known one gets its status replaced.
  std::lock_guard lock(m_);
  statuses_[name] = std::move(status);
}

// Copies the map under the lock, so that publish can wait on its send without holding the mutex.
DownloaderStatuses StatusBoard::snapshot() const {
  std::lock_guard lock(m_);
  return statuses_;
}

runtime::Task<void> StatusBoard::publish() const {
  Result<void> sent = co_await sender_.send(snapshot());
  if (!sent) co_return;  // the receiver is gone: the work goes on
}

void StatusBoard::offer() const { (void)sender_.try_send(snapshot()); }

std::shared_ptr<service::archiver::Observer> observe(std::shared_ptr<StatusBoard> board, std::string name) {
  return std::make_shared<BoardObserver>(std::move(board), std::move(name));
}

// The download and the unzip both report through this mapping, so a status describes the stage
// that is running: a Success from one stage may be followed by a Start of the next.
DownloaderStatus from_archiver_event(const service::archiver::ArchiverEvent& event) {
  using namespace service::archiver;
  if (std::holds_alternative<Started>(event)) return plain(Type::Start);
  if (const auto* progress = std::get_if<Progress>(&event))
    return {.type = Type::Progress, .percentage = progress->percentage, .message = {}, .details = {}};
  if (std::holds_alternative<Finished>(event)) return plain(Type::Success);
  // Failed is taken to be the one kind left. If the variant gained another, std::get would throw
  // std::bad_variant_access here.
  return error_status("archiver-downloader-error", std::get<Failed>(event).details);
}

// ---------------------------------------------------------------- the downloader

std::shared_ptr<Downloader> Downloader::managed(const shell::App& app) { return app.state().get<Downloader>(); }

std::optional<Claim> Downloader::claim() const {
  // exchange sets the flag and answers its old value in one step, so of two callers at the same
  // time only one sees false and gets the claim. The Claim shares the flag with the downloader.
  if (in_progress_->exchange(true)) return std::nullopt;
  return Claim(in_progress_);
}

runtime::Task<void> remove_archive_if_exists(std::string path) {
  // A file that is not there counts as done, which lets the retry loop call this before its first
  // attempt as well.
  auto job = [path]() -> Result<void> {
    if (!TRY(corvane::path::blocking::exists(path))) return {};
    return corvane::path::blocking::remove_file(path);
  };
  Result<void> done = co_await runtime::spawn_blocking(std::move(job));
  ignore_error(done, "a leftover archive is removed again before the next download");
}

runtime::Task<Result<DownloaderStatuses>> Downloader::force_download_all(
    std::vector<ExecutableDependency> dependencies, ValidationStatuses validated,
    runtime::Sender<DownloaderStatuses> sender) const {
  // Every name is worked through even if another fails. The answer is a Success for each name, or
  // the first failure in the order the tasks ended, which need not be the order of the list.
  const std::string context = "deps-downloader-force-download";
  CO_TRY_CTX(const std::string directory, provider_->dependencies_directory(), context);
  auto ensure_job = [directory]() -> Result<void> {
    if (TRY(corvane::path::blocking::exists(directory))) return {};
    return corvane::path::blocking::create_dir_all(directory);
  };
  CO_TRY_VOID_CTX(co_await runtime::spawn_blocking(std::move(ensure_job)), context);

  // Taken before repeated names are dropped, and used only in the failure report: three entries
  // with two names are reported as 3.
  const std::size_t count = dependencies.size();
  dependencies = first_of_each_name(std::move(dependencies));
  auto board = std::make_shared<StatusBoard>(std::move(sender));
  // All names are queued before the first snapshot, so a listener sees the full set before a task
  // starts.
  for (const auto& d : dependencies) board->set(d.name, plain(Type::Queued));
  co_await board->publish();

  // Parallel mode only: every dependency at once.
  runtime::JoinSet<Outcome> tasks;
  // The index is the position in the list without repeats; it serves to identify a task in error
  // texts and reports.
  std::uint64_t index = 0;
  for (const auto& d : dependencies) tasks.spawn(download_task(*this, directory, d, index++, validated, board));

  std::optional<Error> first;
  // join_next answers nothing once the set is empty. The loop does not stop at a failure, so the
  // other tasks can finish and each failure is reported.
  while (true) {
    std::optional<Result<Outcome>> next = co_await tasks.join_next();
    if (!next) break;
    std::optional<Error> failure;
    // These stand in when the join itself fails: there is no Outcome then, so neither the name nor
    // the index is known.
    std::string name = "unknown";
    std::uint64_t at = std::numeric_limits<std::uint64_t>::max();
    if (*next) {
      name = (*next)->name;
      at = (*next)->index;
      if (!(*next)->result) failure = (*next)->result.error();
    } else {
      failure = Error::msg("deps-downloader-parallel-task-error name=" + name + " index=" + std::to_string(at) +
                           " error=" + next->error().message());
    }
    if (!failure) continue;
    co_await report_dependency_failure(name, at, *failure, count, board);
    // Later failures are not returned; they appear on the board and in the report only.
    if (!first) first = std::move(failure);
  }
  if (first) co_return fail(std::move(*first));
  // Reached only without a failure, so each name gets Success, those skipped as already valid
  // included. The map is returned, not published on the board.
  DownloaderStatuses done;
  for (const auto& d : dependencies) done[d.name] = plain(Type::Success);
  co_return done;
}

// One dependency from start to end. The parameters are taken by value because the coroutine runs
// on its own and must not refer to the caller's loop variables. An exception is turned into a
// failed Outcome, so the joining loop still learns the name and index.
runtime::Task<Downloader::Outcome> Downloader::download_task(Downloader self, std::string directory,
                                                             ExecutableDependency dependency, std::uint64_t index,
                                                             ValidationStatuses validated,
                                                             std::shared_ptr<StatusBoard> board) {
  // The name is copied here because `dependency` is moved away below. The empty result means
  // success, which is what the early return for a valid dependency answers.
  Outcome out{.name = dependency.name, .index = index, .result = {}};
  std::exception_ptr thrown;
  try {
    if (co_await self.is_already_valid(dependency, validated)) {
      board->set(dependency.name, plain(Type::Success));
      co_await board->publish();
      co_return out;
    }
    out.result = co_await self.download_dependency(directory, std::move(dependency), board);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    // Its identity is known here, not where the set is joined.
    const std::string text = task_failure::text(index, thrown);
    // A cancelled task is not reported as a panic, but it still counts as a failure of this
    // dependency.
    if (!task_failure::cancelled(text)) runtime::report_panic(thrown);
    out.result = fail("deps-downloader-parallel-task-error name=" + out.name + " index=" + std::to_string(index) +
                      " error=" + text);
  }
  co_return out;
}

runtime::Task<bool> Downloader::is_already_valid(const ExecutableDependency& dependency,
                                                 const ValidationStatuses& validated) const {
  using VType = bootstrap::ValidationStatus::Type;
  // A status handed in by the caller decides without a new check, and anything but Success, Queued
  // included, leads to a download. Only a name missing from the map is validated now; if that
  // validation fails, the dependency is downloaded.
  if (const auto at = validated.find(dependency.name); at != validated.end()) co_return at->second.type == VType::Success;
  Result<bootstrap::ValidationStatus> now = co_await provider_->validate_dependency(dependency);
  co_return now && now->type == VType::Success;
}

runtime::Task<void> Downloader::report_dependency_failure(const std::string& name, std::uint64_t index,
                                                          const Error& failure, std::size_t count,
                                                          std::shared_ptr<StatusBoard> board) const {
  // Replaces whatever stage the dependency had reached on the board. For a failed join the name is
  // "unknown", which adds an entry of that name.
  board->set(name, error_status("deps-downloader-force-download-single-error",
                                "name=" + name + " index=" + std::to_string(index) + " error=" + failure.message()));
  co_await board->publish();
  nlohmann::json payload{{"dependency", name}, {"index", index}, {"executables_count", count}};
  // Through the report sink, which tracks it as a non-fatal error event.
  app_->report_error("downloader-force-download-single-error", failure, &payload);
}

runtime::Task<Result<void>> Downloader::download_dependency(std::string directory, ExecutableDependency dependency,
                                                            std::shared_ptr<StatusBoard> board) const {
  // Copied because `dependency` is moved into install before the last use of the name.
  const std::string name = dependency.name;
  CO_TRY(const std::string own, provider_->dependency_directory(dependency));
  // The directory is removed and made again, so that files of an earlier install cannot mix with
  // the newly unpacked ones.
  auto fresh_job = [own]() -> Result<void> {
    if (TRY(corvane::path::blocking::exists(own))) TRY(corvane::path::blocking::remove_dir_all(own));
    return corvane::path::blocking::create_dir_all(own);
  };
  CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(fresh_job)));

  // The file name comes from the dependency, for example gs.download.zip. Parallel tasks share
  // `directory` but not names, since repeated ones were dropped, so each has an archive of its
  // own.
  CO_TRY_CTX(const std::string archive, corvane::path::join_string({directory, name + ".download.zip"}),
             "deps-downloader-archive-file-path name=" + name);

  // From here on the archive goes on every path.
  Result<void> installed = co_await install(std::move(dependency), own, archive, board);
  co_await remove_archive_if_exists(archive);
  co_return installed;
}

runtime::Task<Result<void>> Downloader::install(ExecutableDependency dependency, std::string own,
                                                std::string archive, std::shared_ptr<StatusBoard> board) const {
  // `name` and the views in `where` refer into `dependency`, so it must not be moved or changed in
  // this function.
  const std::string& name = dependency.name;
  const download_metadata::DownloadMetadata where = download_metadata::resolve(dependency);
  const std::string url = trimmed(where.url);
  const std::string fallback_url = trimmed(where.fallback_url);
  const std::string expected = trimmed(where.sha256);

  // The steps build on each other: fetch, unzip, check the executable, write the record. The
  // record comes last, so it is written only for an executable whose checksum matched.
  Result<void> fetched = co_await download_with_retries(name, url, archive, board);
  if (!fetched) {
    Error primary = std::move(fetched).error();
    nlohmann::json payload{{"dependency", name},
                           {"download_url", url},
                           {"download_fallback_url", fallback_url},
                           {"download_retries", provider_->settings().download_retries}};
    // The primary failure is reported even if the fallback then succeeds; otherwise it would leave
    // no trace.
    app_->report_error("deps-downloader-primary-download-failed-fallback", primary, &payload);
    // The fallback gets the full number of attempts again: with download_retries at 2, up to three
    // requests go to each address, six in all. If it fails too, the error names both causes.
    fetched = co_await download_with_retries(name, fallback_url, archive, board);
    if (!fetched)
      fetched = fail(std::move(fetched).error().context("deps-downloader-fallback-download-failed name=" + name +
                                                        " primary_error=" + primary.message()));
  }
  CO_TRY_VOID_CTX(std::move(fetched),
                  "deps-downloader-download name=" + name + " url=" + url + " fallback_url=" + fallback_url);

  // The setting counts the attempts after the first: with 2, attempts 0, 1 and 2 run, and the
  // third failure ends the loop because 2 >= 2. The archive is not fetched again in between.
  const std::uint64_t unzip_retries = provider_->settings().unzip_retries;
  Result<void> unpacked;
  for (std::uint64_t attempt = 0;; ++attempt) {
    std::shared_ptr<service::archiver::Observer> observer = observe(board, name);
    unpacked = co_await service::archiver::unzip(archive, own, std::move(observer));
    if (unpacked) break;
    unpacked = fail(std::move(unpacked).error().context("deps-downloader-unzip-attempt name=" + name));
    if (attempt >= unzip_retries) break;
    ignore_error(unpacked, "another attempt follows");
  }
  CO_TRY_VOID_CTX(std::move(unpacked), "deps-downloader-unzip name=" + name + " archive=" + archive);

  const std::string checksum_context = "deps-downloader-validate-extracted-checksum name=" + name;
  CO_TRY_CTX(const std::string executable, provider_->dependency_executable_path(dependency),
             "deps-downloader-checksum-path name=" + name, checksum_context);
  // The checksum is that of the unpacked executable, not of the archive, so it can be taken only
  // after the unzip.
  CO_TRY_CTX(const std::string actual, co_await download_metadata::file_sha256(executable),
             "deps-downloader-checksum-calculate name=" + name + " path=" + executable, checksum_context);
  if (!download_metadata::same_sha256(expected, actual)) {
    // The rejected executable is removed so that it is not left in place as if installed. Other
    // unpacked files stay until the next download clears the directory.
    auto remove_job = [executable] { return corvane::path::blocking::remove_file(executable); };
    Result<void> removed = co_await runtime::spawn_blocking(std::move(remove_job));
    ignore_error(removed, "the mismatch is the failure to report");
    co_return fail(Error::msg("deps-downloader-checksum-mismatch name=" + name + " path=" + executable +
                              " expected=" + expected + " actual=" + actual)
                       .context(checksum_context));
  }

  // The trimmed texts: validation compares them with the trimmed manifest values.
  metadata_storage::DependencyMetadataRecord record;
  record.download_url = url;
  // The expected text keeps the manifest's letter case while `actual` is lower-case, so the two
  // fields can differ as texts although they name the same digest.
  record.download_sha256 = expected;
  record.app_managed_executable_sha256 = actual;
  CO_TRY_VOID_CTX(co_await provider_->metadata().set(name, std::move(record)),
                  "deps-provider-set-downloaded-metadata name=" + name,
                  "deps-downloader-set-downloaded-metadata name=" + name);
  co_return Result<void>{};
}

runtime::Task<Result<void>> Downloader::download_with_retries(const std::string& name, const std::string& url,
                                                              const std::string& archive,
                                                              std::shared_ptr<StatusBoard> board) const {
  // With 1 retry, attempt 0 fails and the loop goes on, then attempt 1 fails and its error is
  // returned. With 0 there is still one attempt. The function leaves only through the two returns
  // in the loop.
  const std::uint64_t retries = provider_->settings().download_retries;
  for (std::uint64_t attempt = 0;; ++attempt) {
    // Each attempt starts without the file that an earlier one may have left behind.
    co_await remove_archive_if_exists(archive);
    std::shared_ptr<service::archiver::Observer> observer = observe(board, name);
    Result<void> fetched = co_await service::archiver::download(url, archive, std::move(observer), download_options_);
    if (fetched) co_return fetched;
    if (attempt >= retries)
      co_return fail(std::move(fetched).error().context("deps-downloader-download-attempt name=" + name + " url=" + url));
    ignore_error(fetched, "another attempt follows");
  }
}

// ---------------------------------------------------------------- reinstall events

namespace {

// Writes the "type" key that tells the kinds apart. The caller must have opened the object.
void tag(codec::Writer& w, const char* type) {
  w.key("type");
  w.string(type);
}

void write_error(codec::Writer& w, const char* type, const std::string& message, const std::string& details) {
  tag(w, type);
  w.key("message");
  w.string(message);
  w.key("details");
  w.string(details);
}

// Only an Error carries more than its type; the other kinds are objects with the single key
// "type".
void write_status(codec::Writer& w, const bootstrap::ValidationStatus& status) {
  using V = bootstrap::ValidationStatus::Type;
  w.begin_object();
  switch (status.type) {
    case V::Queued: tag(w, "QUEUED"); break;
    case V::Validating: tag(w, "VALIDATING"); break;
    case V::Success: tag(w, "SUCCESS"); break;
    case V::Error: write_error(w, "ERROR", status.message, status.details); break;
  }
  w.end_object();
}

void write_status(codec::Writer& w, const DownloaderStatus& status) {
  w.begin_object();
  switch (status.type) {
    case Type::Queued: tag(w, "QUEUED"); break;
    case Type::Start: tag(w, "START"); break;
    case Type::Progress:
      tag(w, "PROGRESS");
      w.key("percentage");
      w.number(status.percentage);  // the 32-bit form; not finite: null
      break;
    case Type::Success: tag(w, "SUCCESS"); break;
    case Type::Error: write_error(w, "ERROR", status.message, status.details); break;
  }
  w.end_object();
}

// Serves both status maps: the type of the map's values picks the write_status overload. The
// result is an object keyed by dependency name, empty for an empty map.
template <class Map>
void write_statuses(codec::Writer& w, const Map& statuses) {
  w.key("statuses");
  w.begin_object();
  for (const auto& [name, status] : statuses) {
    w.key(name);
    write_status(w, status);
  }
  w.end_object();
}

const char* type_name(ReinstallStatus::Type type) {
  switch (type) {
    case ReinstallStatus::Type::Started: return "STARTED";
    case ReinstallStatus::Type::Validation: return "VALIDATION";
    case ReinstallStatus::Type::Downloading: return "DOWNLOADING";
    case ReinstallStatus::Type::Success: return "SUCCESS";
    case ReinstallStatus::Type::Error: return "ERROR";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "ERROR";
}

}  // namespace

// The three labels come first for each kind, then the fields of that kind. A Started for the whole
// set has type "STARTED", its operationId and a null dependencyName, and nothing more.
std::string to_json_text(const ReinstallStatus& status) {
  codec::Writer w = codec::Writer::text(codec::Order::Declared);
  w.begin_object();
  w.key("type");
  w.string(type_name(status.type));
  w.key("operationId");
  w.string(status.operation_id);
  w.key("dependencyName");
  if (status.dependency_name) w.string(*status.dependency_name);
  else w.null();
  switch (status.type) {
    case ReinstallStatus::Type::Validation:
      // Validation runs twice in a reinstall; this flag tells a listener which of the two a
      // snapshot belongs to.
      w.key("isAfterDownloading");
      w.boolean(status.is_after_downloading);
      write_statuses(w, status.validation);
      break;
    case ReinstallStatus::Type::Downloading: write_statuses(w, status.downloading); break;
    case ReinstallStatus::Type::Error:
      w.key("message");
      w.string(status.message);
      w.key("details");
      w.string(status.details);
      break;
    case ReinstallStatus::Type::Started:
    case ReinstallStatus::Type::Success: break;
  }
  w.end_object();
  // If the writer has no text to give, the answer is an empty string, not an error.
  return w.take_text().value_or(std::string());
}

void emit_reinstall_status(shell::App& app, const ReinstallStatus& status) {
  // An event that cannot be sent is reported and dropped, so a std::exception from here does not
  // stop the reinstall or end a forwarder.
  try {
    app.emit(kReinstallStatusEvent, shell::JsonText(to_json_text(status)));
  } catch (const std::exception& e) {
    app.report_error("deps-reinstall-status-emit-error", Error::msg(e.what()));
  }
}

runtime::Task<void> forward_reinstall_validation(shell::App& app, std::string operation_id,
                                                 std::optional<std::string> dependency_name, bool is_after_downloading,
                                                 runtime::Receiver<ValidationStatuses> receiver) {
  // Runs until recv answers nothing, which is how the caller knows that the snapshots are out when
  // it joins this task. The id and name are copies owned by the coroutine; `app` is a reference
  // and has to outlive it.
  while (true) {
    std::optional<ValidationStatuses> snapshot = co_await receiver.recv();
    if (!snapshot) break;
    ReinstallStatus status{.type = ReinstallStatus::Type::Validation,
                           .operation_id = operation_id,
                           .dependency_name = dependency_name,
                           .is_after_downloading = is_after_downloading,
                           .validation = std::move(*snapshot),
                           .downloading = {},
                           .message = {},
                           .details = {}};
    emit_reinstall_status(app, status);
  }
}

runtime::Task<void> forward_reinstall_download(shell::App& app, std::string operation_id,
                                               std::optional<std::string> dependency_name,
                                               runtime::Receiver<DownloaderStatuses> receiver) {
  while (true) {
    std::optional<DownloaderStatuses> snapshot = co_await receiver.recv();
    if (!snapshot) break;
    // The id and name are copied for each event because the next snapshot needs them again; the
    // snapshot itself is used once and moved.
    ReinstallStatus status{.type = ReinstallStatus::Type::Downloading,
                           .operation_id = operation_id,
                           .dependency_name = dependency_name,
                           .is_after_downloading = false,
                           .validation = {},
                           .downloading = std::move(*snapshot),
                           .message = {},
                           .details = {}};
    emit_reinstall_status(app, status);
  }
}

}  // namespace quenlo::features::deps::downloader
