/*
 * Routes the application's run events to the features that act on them. Files from an open event
 * and files named by a second launch meet in open_urls(), which spawns handle_opened_files() so
 * that the event handler need not wait. That task gives them to the media queue's handler or,
 * while there is none, to the deferred files. Exits take a separate path, where the event itself
 * is changed to hold the application open.
 */
#include "features/runevents/runevents.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "corvane/config/models.hpp"
#include "features/analytics/tracker.hpp"
#include "features/frontend_events/events.hpp"
#include "features/fscontextmenu/fscontextmenu.hpp"
#include "features/mainwindow/mainwindow.hpp"
#include "features/mf/add_files.hpp"
#include "features/mf/handler.hpp"
#include "features/runevents/launch_arguments.hpp"
#include "features/terminateveto/terminateveto.hpp"
#include "platform/file_uri.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"

namespace quenlo::features::runevents {
namespace {

// Tracked, and shown to the user: the files were not added.
void report_open_failure(shell::App& app, const Error& error) {
  app.report_error("app-open-handle-files-error", error);
  ignore_error(frontend_events::emit_core_error(app, "macos-app-opened-with-files-error", error, error.render()),
               "the error is tracked already");
}

void reopen(shell::App& app) {
  if (auto shown = mainwindow::show_main_window_on_main_thread(app, true); !shown)
    app.report_error("app-reopen-show-main-window-error", shown.error());
}

// File URLs become their paths; anything else is a path already.
void open_urls(shell::App& app, const std::vector<std::string>& urls) {
  // Good paths are collected while each bad URL is reported by itself, so one failure does not
  // keep the other files from opening. The files then go to the queue in one batch.
  std::vector<std::string> paths;
  for (const auto& url : urls) {
    if (!platform::is_file_uri(url)) {
      paths.push_back(url);
      continue;
    }
    Result<std::string> path = platform::file_uri_path(url);
    if (path) {
      paths.push_back(std::move(*path));
      continue;
    }
    report_open_failure(app, path.error());
  }
  // The task keeps a reference to `app`, which has to outlive it, and owns the paths.
  if (!paths.empty()) app.spawn(handle_opened_files(app, std::move(paths)));
}

void send_to_file_manager_provider(shell::App& app, FsContextMenuArguments request) {
  [[maybe_unused]] const bool sent =
      fscontextmenu::send_request(app, request.user_data, std::move(request.paths));
}

// What a later launch named, delivered as the desktop of other systems
// would: each deep link as its own event, files as opened with the app.
void second_launch(shell::App& app, const shell::SecondLaunch& launch) {
  const auto config = app.state().try_get<const corvane::config::models::QuenloConfig>();
  // The configuration may not be in the state yet, and the fallback keeps deep links recognisable
  // then.
  const std::string scheme = config ? config->deeplinks.scheme : "quenlo";
  // A file-manager request excludes the rest: when it is set, `urls` and `files` are empty and the
  // steps after it do nothing.
  LaunchArguments sorted = sort_launch_arguments(launch.argv, launch.cwd, scheme);
  if (sorted.plain) {
    if (auto shown = mainwindow::show_main_window_on_main_thread(app, true); !shown)
      app.report_error("single-instance-main-window-show-error", shown.error());
    return;
  }
  // Lost unreported when the provider's channel is full, as the desktop would lose it.
  if (sorted.fs_context_menu)
    send_to_file_manager_provider(app, std::move(*sorted.fs_context_menu));
  // Two links give two events, each with a one-element array as its payload.
  for (const auto& url : sorted.urls) app.emit(deep_link_event, shell::JsonText::of(nlohmann::json::array({url})));
  if (!sorted.files.empty()) open_urls(app, sorted.files);
}

// The exit code tells the program's own quit from other requests. Only the own quit is tracked as
// a close, since a held exit may not end the program.
void exit_requested(shell::App& app, shell::ExitRequested& exit) {
  if (exit.code == shell::kOwnQuitExitCode) {
    analytics::tracker::track(app, analytics::events::AppClose{});
    return;
  }
  // Has to act on the event it was given, which is why on_run_event() passes it as non-const.
  exit.hold();
  // The veto decides; one asked during the start decides once it exists.
  terminateveto::request_termination(app);
}

// Success means that the files were accepted by the handler or set aside for it.
runtime::Task<Result<void>> hand_over(shell::App& app, std::vector<std::string> paths) {
  std::vector<mf::InputFile> files = mf::input_files_from_paths(paths);
  const auto handler = app.state().try_get<mf::Handler>();
  if (!handler) {
    // A true result here means that the files could not be set aside, and it becomes an error the
    // caller shows.
    if (mf::deferred_files_init(std::move(files))) co_return fail("mf-handler-deferred-files-set-error");
    co_return Result<void>{};
  }
  mf::MediaFileSource source = mf::source::AppOpen{};
  CO_TRY_VOID(co_await mf::Handler::handle_new_files(handler, std::move(files), std::move(source),
                                                     mf::NewFilesMode::JustAdd));
  co_return Result<void>{};
}

}  // namespace

void on_run_event(shell::App& app, shell::RunEvent& event) {
  if (std::holds_alternative<shell::Reopen>(event)) reopen(app);
  if (const auto* opened = std::get_if<shell::OpenUrls>(&event)) open_urls(app, opened->urls);
  if (const auto* launch = std::get_if<shell::SecondLaunch>(&event)) second_launch(app, *launch);
  if (auto* exit = std::get_if<shell::ExitRequested>(&event)) exit_requested(app, *exit);
}

// Failures end here as a report, since the spawned task has no caller to return them to.
runtime::Task<void> handle_opened_files(shell::App& app, std::vector<std::string> paths) {
  Result<void> handed = co_await hand_over(app, std::move(paths));
  if (!handed) report_open_failure(app, handed.error());
}

}  // namespace quenlo::features::runevents
