/*
 * Carries out pasting from the clipboard and the commands that read and change the media
 * clipboard's settings. A paste reads paths from the pasteboard, turns them into input files and
 * hands them to the media handler's queue. The settings live in the user settings storage; the one
 * for auto compression also drives a running monitor, so it is applied at the start and again at
 * each change. The coroutines take the handler as a shared pointer by value, which keeps it and
 * its parts alive across every suspension.
 */
#include "features/mediaclipboard/mediaclipboard.hpp"

#include <string>
#include <vector>

#include "features/clipboard/clipboard.hpp"
#include "features/frontend_events/events.hpp"
#include "features/mediaclipboard/monitor.hpp"
#include "features/mediaclipboard/pasteboard_read.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/input_file.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mediaclipboard {
namespace {

// Joins the error's chain with newlines between entries and none at the end: "a" and "b" give two
// lines. An empty chain gives an empty string.
std::string lines_of(const Error& error) {
  std::string text;
  for (const auto& line : error.chain()) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

// Each failing step returns at once with its own context text, so the report tells a failed read
// of the pasteboard from a failed hand-over to the queue.
runtime::Task<Result<void>> paste_files(std::shared_ptr<Handler> handler) {
  const auto& parts = handler->parts();
  CO_TRY_CTX(std::vector<std::string> paths, co_await read_paths(parts.clipboard->pasteboard(), parts.clock()),
             "cmd-v-extract-paths");
  // What became of each path is the queue's own business: it tells the page.
  std::vector<mf::InputFile> files = mf::input_files_from_paths(paths);
  // For AppMenu, replaces_list and starts_automatically both answer false, so pasted files count
  // as additions that wait for the user; JustAdd asks for the same.
  mf::MediaFileSource source = mf::source::AppMenu{};
  CO_TRY_VOID_CTX(co_await mf::Handler::handle_new_files(parts.media, std::move(files), std::move(source),
                                                         mf::NewFilesMode::JustAdd),
                  "cmd-v-handle-new-files");
  co_return Result<void>{};
}

}  // namespace

// Wall-clock time, which can jump backwards when the system clock is set, so a difference of two
// readings may be negative.
std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The monitor's state is created here but nothing is started; that is left to init_monitor, which
// needs the stored setting. The application is held by plain pointer and must outlive the handler.
Handler::Handler(shell::App& app, Parts parts)
    : app_(&app), parts_(std::move(parts)), monitor_(std::make_shared<MonitorState>()) {}

runtime::Task<bool> Handler::get_auto_compression_enabled() const {
  co_return co_await parts_.user_settings->get(usersettings::settings::clipboard_auto_compression_enabled);
}

// A monitor that fails to start is only reported: the stored setting stays on, and the next start
// of the application tries again.
runtime::Task<void> init_monitor(std::shared_ptr<Handler> handler) {
  const bool enabled = co_await handler->get_auto_compression_enabled();
  if (auto started = set_monitor_enabled(handler, enabled); !started)
    handler->app().report_error("clipboard-auto-compression-init-error", started.error());
}

std::shared_ptr<Handler> Handler::managed(const shell::App& app) { return app.state().get<Handler>(); }

// Runs detached from the command that asked for it, so it returns nothing and deals with its own
// failure: first the report, then an event that carries the whole error chain to the page.
runtime::Task<void> paste(std::shared_ptr<Handler> handler) {
  Result<void> pasted = co_await paste_files(handler);
  if (pasted) co_return;
  handler->app().report_error("app-paste-handle-files-error", pasted.error());
  Result<void> shown =
      frontend_events::emit_core_error(handler->app(), "macos-app-paste-files-error", pasted.error(), lines_of(pasted.error()));
  ignore_error(shown, "the failure is reported already");
}

namespace commands {

// Concerns the setting for outputs in general; files that came through the clipboard monitor have
// a separate one, read and written by the longer-named pair below.
runtime::Task<Result<bool>> get_enabled(std::shared_ptr<Handler> handler) {
  co_return co_await handler->parts().user_settings->get(usersettings::settings::output_files_to_clipboard_on_complete_enabled);
}

// The value is returned only once it is stored; a failed write returns its error instead.
runtime::Task<Result<bool>> set_enabled(bool enabled, std::shared_ptr<Handler> handler) {
  CO_TRY_VOID(co_await handler->parts().user_settings->set(
      usersettings::settings::output_files_to_clipboard_on_complete_enabled, enabled));
  co_return enabled;
}

runtime::Task<Result<bool>> get_clipboard_source_output_files_to_clipboard_on_complete_enabled(
    std::shared_ptr<Handler> handler) {
  co_return co_await handler->parts().user_settings->get(
      usersettings::settings::clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled);
}

runtime::Task<Result<bool>> set_clipboard_source_output_files_to_clipboard_on_complete_enabled(
    bool enabled, std::shared_ptr<Handler> handler) {
  CO_TRY_VOID(co_await handler->parts().user_settings->set(
      usersettings::settings::clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled, enabled));
  co_return enabled;
}

runtime::Task<Result<bool>> get_clipboard_auto_compression_enabled(std::shared_ptr<Handler> handler) {
  co_return co_await handler->get_auto_compression_enabled();
}

// Keeps the stored setting and the monitor in step: store, then apply, and put the old value back
// if applying fails. Turning it on from false stores true; if the monitor refuses, false is stored
// again and the caller gets the monitor's error.
runtime::Task<Result<bool>> set_clipboard_auto_compression_enabled(bool enabled, std::shared_ptr<Handler> handler) {
  const auto& setting = usersettings::settings::clipboard_auto_compression_enabled;
  const auto& settings = *handler->parts().user_settings;
  const bool before = co_await handler->get_auto_compression_enabled();
  // An unchanged value neither writes the setting nor touches the monitor.
  if (before == enabled) co_return enabled;
  if (Result<void> stored = co_await settings.set(setting, enabled); !stored) {
    handler->app().report_error("clipboard-auto-compression-update-error", stored.error());
    co_return fail(std::move(stored).error());
  }
  Result<void> applied = set_monitor_enabled(handler, enabled);
  if (applied) co_return enabled;
  // If the old value cannot be put back either, this second error is the one reported and
  // returned, and the setting keeps the new value although the monitor did not take it.
  if (Result<void> put_back = co_await settings.set(setting, before); !put_back) {
    handler->app().report_error("clipboard-auto-compression-update-error", put_back.error());
    co_return fail(std::move(put_back).error());
  }
  handler->app().report_error("clipboard-auto-compression-update-error", applied.error());
  co_return fail(std::move(applied).error());
}

}  // namespace commands

}  // namespace quenlo::features::mediaclipboard
