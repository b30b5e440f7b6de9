/*
 * Stops jobs and takes files out of the handler. The call for all files holds the operations lock
 * and goes through a snapshot file by file, first stopping a busy or queued job, then, if the mode
 * allows, removing the file with its presets and cached images. Whether files are removed or
 * merely stopped is settled once, before the first job is touched. Files on disk are deleted in
 * the background, and only when their path lies inside one of two cache directories.
 */
#include "features/mf/cancel.hpp"

#include <filesystem>
#include <utility>

#include "corvane/path.hpp"
#include "features/ext/engine/cancel.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/state_jobs.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/popover_observer.hpp"
#include "features/mf/trigger.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mf {

namespace {

// Where thumbnails are kept, and where screenshots dropped or pasted on the
// application land, both under the application's cache directory.
constexpr std::string_view kThumbnailsDirectory = "previews-media";
constexpr std::string_view kScreenshotsDirectory = "macos-temporary-items-screencaptureui";

// Removes the file in the background; its outcome is not awaited.
runtime::Task<void> delete_file(std::string path) {
  auto remove = [path] { return corvane::path::blocking::remove_file(path); };
  ignore_error(co_await runtime::spawn_blocking(std::move(remove)), "what stays is in the application's cache");
}

// Puts a step's own name in front of the reason it was given, so that nested calls build a chain:
// "remove_idle_job" on behalf of "cancel_all_jobs::force" on behalf of the caller's reason.
CancelJobReason caused_by(std::string reason, const CancelJobReason& given) {
  return CancelJobReason::on_behalf_of(std::move(reason), given);
}

// The record's input path; empty when the record is gone.
std::string input_path_of(const Handler& handler, std::string_view id) {
  const std::optional<MediaFile> file = handler.get_file(id);
  return file ? file->input_path : std::string();
}

// Thumbnails live in their own cache directory; anything elsewhere (the
// shared audio placeholder) stays.
void delete_thumbnail(const Handler& handler, const std::string& thumbnail) {
  // Without the directory there is nothing to compare the path with, so the failure is reported
  // and the thumbnail stays.
  auto directory = corvane::path::resolve_string(kThumbnailsDirectory, corvane::path::BaseDirectory::AppCache);
  if (!directory) {
    handler.app().report_error("resolve-media-preview-cache-cleanup", directory.error());
    return;
  }
  if (lies_inside(thumbnail, *directory)) (void)handler.app().spawn(delete_file(thumbnail));
}

// A screenshot handed over by drag or paste is the application's own copy.
void delete_screenshot_input(const Handler& handler, const MediaFile& file) {
  // A file from the clipboard monitor stays even if it lies in the screenshots directory.
  if (std::holds_alternative<source::ClipboardMonitor>(file.file_source)) return;
  auto directory = corvane::path::resolve_string(kScreenshotsDirectory, corvane::path::BaseDirectory::AppCache);
  if (directory && lies_inside(file.input_path, *directory)) (void)handler.app().spawn(delete_file(file.input_path));
}

}  // namespace

// Compares whole components, so "/cache/ab" is not inside "/cache/a", and resolves ".." in the
// text first, so "/cache/a/../b" is not either. The file system is not asked and links are not
// followed. This decides what gets deleted, so relative paths give false.
bool lies_inside(std::string_view path, std::string_view directory) {
  const std::filesystem::path inner = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path outer = std::filesystem::path(directory).lexically_normal();
  if (!inner.is_absolute() || !outer.is_absolute()) return false;
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A trailing separator normalises to an empty last component.
    if (o->empty() && std::next(o) == outer.end()) break;
    if (i == inner.end() || *i != *o) return false;
  }
  // Something has to follow the directory's components: the directory itself, with or without a
  // trailing separator, is not inside itself.
  return i != inner.end() && !i->empty();
}

// The guard lives in this coroutine until the inner call has finished. cancel_all_jobs does not
// take the operations lock itself. The handler is passed as a shared pointer by value, which keeps
// it alive across the suspensions.
runtime::Task<Result<void>> Handler::cancel_all(std::shared_ptr<Handler> handler, CancelJobReason reason, bool force,
                                                bool notify_popover) {
  runtime::AsyncMutex::Guard guard = co_await handler->lock_operations();
  co_return co_await cancel_all_jobs(handler, std::move(reason), force, notify_popover);
}

runtime::Task<Result<void>> Handler::cancel_all_jobs(std::shared_ptr<Handler> handler, CancelJobReason reason,
                                                     bool force, bool notify_popover) {
  auto& jobs = handler->engine()->jobs;
  // Read once, since stopping jobs in the loop would change the answer. Without force, a call
  // while one of three files is busy stops that job and keeps all three files; a later call that
  // finds nothing busy removes them.
  const bool any_busy = jobs.any_busy();
  auto files = handler->snapshot_files();
  const bool removes = force || !any_busy;
  // The marks are set for all files before the first job is stopped. They outlast this call,
  // because the unmarking at the end is limited to the removing mode.
  if (!removes) {
    for (const auto& entry : files)
      handler->mark(entry.first, Handler::Mark::RestartSuppressed);
  }

  const std::string remove_reason = force ? "cancel_all_jobs::force" : "cancel_all_jobs::not_busy";
  for (const auto& entry : files) {
    const std::string& id = entry.first;
    // Asked anew for each file, as jobs may have moved on while earlier ones were awaited.
    const bool busy = jobs.is_busy(id);
    bool queued = false;
    if (!busy) {
      queued = jobs.is_queued(id);
    }
    if (busy || queued) {
      CancelJobReason stop = caused_by("cancel_all_jobs::busy_or_queued", reason);
      // Skips the trigger, which would otherwise start an execution pass in the middle of the
      // loop. A failure ends the whole call here.
      CO_TRY_VOID(co_await cancel_busy_job(handler, std::move(stop), id, true));
    }
    if (removes) {
      CancelJobReason remove = caused_by(remove_reason, reason);
      CO_TRY_VOID(co_await remove_idle_job(handler, std::move(remove), id, notify_popover));
    }
  }

  handler->unmark_all(Handler::Mark::Cancelled);
  if (removes) {
    handler->unmark_all(Handler::Mark::RestartSuppressed);
  }
  // Trigger time and durations are cleared in both modes, before the frontend gets the new state.
  auto& durations = handler->engine()->durations;
  durations.clear_trigger_time();
  durations.clear();
  handler->emit_state_to_frontend(false);
  co_return Result<void>{};
}

// With `skip_trigger` the job is stopped and nothing else happens. Without it the file is marked
// as cancelled and a new execution pass is triggered.
runtime::Task<Result<void>> Handler::cancel_busy_job(std::shared_ptr<Handler> handler, CancelJobReason reason,
                                                     std::string id, bool skip_trigger) {
  std::string input_path = input_path_of(*handler, id);
  CancelJobReason stop = caused_by("cancel_busy_job", reason);
  CO_TRY_VOID(co_await ext::engine::state_jobs::cancel_job(std::move(stop), handler->engine(), id,
                                                          std::move(input_path), false));
  if (skip_trigger) co_return Result<void>{};
  // Set before the trigger is called, so that the mark is in place during that pass.
  handler->mark(id, Handler::Mark::Cancelled);
  co_return co_await trigger::trigger_execution(handler, false);
}

runtime::Task<Result<void>> Handler::remove_idle_job(std::shared_ptr<Handler> handler, CancelJobReason reason,
                                                     std::string id, bool notify_popover) {
  // Read while the record still exists; after remove_file it would come back empty.
  std::string input_path = input_path_of(*handler, id);
  CancelJobReason remove = caused_by("remove_idle_job", reason);
  CO_TRY_VOID(co_await ext::engine::state_jobs::cancel_job(std::move(remove), handler->engine(), id,
                                                          std::move(input_path), true));

  // The file leaves with everything kept about it; the engine forgets the
  // presets its job ran with.
  handler->engine()->execution_presets.remove(id);
  // The removed record is kept here because the cleanup and the notice below need its paths and
  // source. If the file was already gone, the call succeeds without either.
  std::optional<MediaFile> removed = handler->remove_file(id);
  if (!removed) co_return Result<void>{};

  if (removed->thumbnail_path) delete_thumbnail(*handler, *removed->thumbnail_path);
  delete_screenshot_input(*handler, *removed);

  if (notify_popover) {
    // Asked after the removal, so the answer no longer counts this file.
    const bool popover_files = handler->has_popover_files();
    popover_observer::Notice notice{popover_observer::NoticeKind::FileRemoved, removed->file_source, popover_files};
    // A failed notice is returned as an error although the file has already been removed.
    CO_TRY_VOID_CTX(co_await popover_observer::notify(handler->popover_observer(), std::move(notice)),
                    "handle-new-files");
  }
  co_return Result<void>{};
}

// Takes the operations lock through cancel_all, so it is awaited without holding that lock.
runtime::Task<Result<void>> Handler::clear_idle_jobs(std::shared_ptr<Handler> handler, CancelJobReason reason) {
  const bool busy = handler->engine()->jobs.any_busy();
  if (busy) co_return fail("media-files-handler-clear-idle-jobs-busy");
  CO_TRY_VOID_CTX(co_await cancel_all(handler, std::move(reason), false, true),
                  "media-files-handler-clear-idle-jobs-cancel");
  // A job may start while cancel_all waits for the lock. Without force that call then stops jobs
  // but keeps the files, and what is left shows up here as a failure.
  auto files = handler->snapshot_files();
  auto jobs = handler->engine()->jobs.get_raw();
  // A job that started after the check above keeps its file.
  if (!files.empty() || !jobs.empty()) co_return fail("media-files-handler-clear-idle-jobs-present");
  co_return Result<void>{};
}

}  // namespace quenlo::features::mf
