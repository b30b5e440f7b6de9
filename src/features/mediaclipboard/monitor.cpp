/*
 * Polls the clipboard's change count and feeds newly copied files to the media queue.
 * set_monitor_enabled starts and stops a run_monitor loop, which calls monitor_tick once per
 * interval; a tick reads the clipboard's paths, drops those in ignore_next_paths and passes the
 * rest to the media handler. The last change count, the ignored paths and the loop's task sit in
 * the MonitorState reached through the handler. Its std::mutex guards them and is not held across
 * a co_await here; a second, asynchronous mutex keeps two ticks from processing at once.
 */
#include "features/mediaclipboard/monitor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <variant>
#include <vector>

#include "features/clipboard/clipboard.hpp"
#include "features/frontend_events/events.hpp"
#include "features/mediaclipboard/mediaclipboard.hpp"
#include "features/mediaclipboard/pasteboard_read.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/input_file.hpp"
#include "features/popover/manager.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/pasteboard.hpp"

namespace quenlo::features::mediaclipboard {

// The error_code overload returns failures in `failed` instead of throwing. weakly_canonical also
// accepts a path whose last parts do not exist.
std::filesystem::path canonical_or_same(const std::string& path) {
  std::error_code failed;
  auto canonical = std::filesystem::weakly_canonical(path, failed);
  return failed ? std::filesystem::path(path) : canonical;
}

namespace {

// Drops the paths we wrote ourselves; the first hit clears the whole set.
runtime::Task<std::vector<std::string>> without_own_paths(std::shared_ptr<MonitorState> monitor,
                                                          std::vector<std::string> paths) {
  {
    std::lock_guard lock(monitor->mutex);
    if (monitor->state.ignore_next_paths.empty()) co_return paths;
  }
  auto canonicalise = [paths] {
    std::vector<std::filesystem::path> out;
    for (const auto& p : paths) out.push_back(canonical_or_same(p));
    return out;
  };
  Result<std::vector<std::filesystem::path>> canonical = co_await runtime::spawn_blocking(std::move(canonicalise));
  // When the blocking job itself fails, the paths go on unfiltered and the ignore set stays as it
  // was.
  if (!canonical) co_return paths;
  std::vector<std::string> kept;
  // Locked again after the wait, so the set is read as it is now. Entry i of canonical belongs to
  // paths[i]; what is kept is the original spelling, not the canonical one.
  std::lock_guard lock(monitor->mutex);
  auto& ignored = monitor->state.ignore_next_paths;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (!ignored.contains((*canonical)[i])) kept.push_back(paths[i]);
  // With {a, b} ignored and a, c on the clipboard, only c is kept and the set is emptied, b
  // included. A later copy of a by the user is then taken like any other file.
  if (kept.size() != paths.size()) ignored.clear();
  co_return kept;
}

bool any_taken(const mf::FileAddStatusMap& statuses) {
  for (const auto& [path, status] : statuses)
    if (std::holds_alternative<mf::add_status::Added>(status) ||
        std::holds_alternative<mf::add_status::AlreadyExists>(status))
      return true;
  return false;
}

// The loop has no exit of its own: it runs until set_monitor_enabled cancels its TaskScope. A
// failed tick is reported and shown, and the loop goes on.
runtime::Task<void> run_monitor(std::shared_ptr<Handler> handler) {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    Result<void> ticked = co_await monitor_tick(handler);
    if (!ticked) {
      handler->app().report_error("clipboard-auto-compression-tick-error", ticked.error());
      Result<void> shown = frontend_events::emit_core_error(handler->app(), "clipboard-auto-compression-tick-error",
                                                            ticked.error(),
                                                            "Failed to process copied files from the clipboard.");
      ignore_error(shown, "the failure is reported already");
    }
    // Missed ticks are caught up one after the other.
    next += kMonitorInterval;
    // The deadline counts from the previous deadline, not from now. If the first tick takes 1200
    // ms, the deadlines at 500 and 1000 have passed and their waits end at once; the one at 1500
    // waits again.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

Result<void> set_monitor_enabled(const std::shared_ptr<Handler>& handler, bool enabled) {
  auto& monitor = *handler->monitor();
  if (!enabled) {
    std::shared_ptr<runtime::TaskScope> task;
    {
      // The task is moved out under the lock and cancelled after it is released, so cancel never
      // runs with the mutex held.
      std::lock_guard lock(monitor.mutex);
      monitor.state.ignore_next_paths.clear();
      monitor.state.last_change_count.reset();
      task = std::move(monitor.state.monitor_task);
    }
    if (task) task->cancel();
    return {};
  }
  // Taken before the loop starts, so the content already there counts as seen.
  const std::int64_t count = handler->parts().clipboard->pasteboard()->change_count();
  auto task = std::make_shared<runtime::TaskScope>();
  {
    std::lock_guard lock(monitor.mutex);
    // A monitor that is already running wins; the new, still empty TaskScope is dropped.
    if (monitor.state.monitor_task) return {};
    monitor.state.last_change_count = count;
    monitor.state.monitor_task = task;
  }
  // Outside the lock: the first tick may run before spawn returns.
  if (task->spawn(run_monitor(handler))) return {};
  std::lock_guard lock(monitor.mutex);
  // Undo only our own start: the state may have been stopped or given another task since the lock
  // was released.
  if (monitor.state.monitor_task == task) {
    monitor.state.monitor_task.reset();
    monitor.state.last_change_count.reset();
  }
  return fail("clipboard-auto-compression-monitor-start");
}

runtime::Task<Result<void>> monitor_tick(std::shared_ptr<Handler> handler) {
  const auto& parts = handler->parts();
  auto monitor = handler->monitor();
  const std::int64_t count = parts.clipboard->pasteboard()->change_count();
  {
    std::lock_guard lock(monitor->mutex);
    // An unset count equals no number, so such a tick goes on. The new count is stored before the
    // read, which means a failed read is not tried again until the clipboard changes.
    if (monitor->state.last_change_count == count) co_return Result<void>{};
    monitor->state.last_change_count = count;
  }
  // A change that comes while one is processed is let go.
  std::optional<runtime::AsyncMutex::Guard> processing = monitor->processing.try_lock();
  if (!processing) co_return Result<void>{};

  CO_TRY_CTX(std::vector<std::string> read, co_await read_paths(parts.clipboard->pasteboard(), parts.clock()),
             "clipboard-auto-compression-extract-paths");
  if (read.empty()) co_return Result<void>{};
  std::vector<std::string> paths = co_await without_own_paths(monitor, std::move(read));
  if (paths.empty()) co_return Result<void>{};

  std::vector<mf::InputFile> files = mf::input_files_from_paths(paths);
  mf::MediaFileSource source = mf::source::ClipboardMonitor{};
  CO_TRY_CTX(mf::FileAddStatusMap statuses,
             co_await mf::Handler::handle_new_files(parts.media, std::move(files), std::move(source),
                                                    mf::NewFilesMode::TriggerIfIdle),
             "clipboard-auto-compression-handle-new-files");
  // The setting is read only when at least one file was added or was already in the queue.
  if (any_taken(statuses) &&
      co_await parts.user_settings->get(usersettings::settings::clipboard_auto_compression_show_popover_enabled))
    popover::manager::show_from_app(handler->app());
  co_return Result<void>{};
}

}  // namespace quenlo::features::mediaclipboard
