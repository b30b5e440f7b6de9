/*
 * Gives windows their localised titles and renews them when the configuration changes. A notice
 * received by refresh_titles_on_config_change is turned into a job on the main thread, which runs
 * refresh_window_titles; that walks the configured windows and has retitle set each title and tell
 * the page. The text comes from title_for_window, which maps the label to a message id and asks
 * the localiser.
 */
#include "features/windowtitles/windowtitles.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "corvane/config/models.hpp"
#include "features/l10n/localiser.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"
#include "shell/context/context.hpp"

namespace quenlo::features::windowtitles {
namespace {

struct TitleRow {
  std::string_view label;
  std::string_view message_id;
};

// By the windows' fixed names, which the embedded configuration also uses as
// their labels.
constexpr std::array<TitleRow, 5> kTitles{{
    {"main", "app_window_title_main"},
    {"settings", "app_window_title_settings"},
    {"debug_traces", "app_window_title_debug_traces"},
    {"media_preview", "app_window_title_media_preview"},
    {"popover", "app_window_title_popover"},
}};
constexpr std::string_view kUnknownTitle = "common_app_name_short";

// "popover" gives "app_window_title_popover". An unlisted label is reported but still gets an id,
// so the caller always has something to look up.
std::string_view message_id_for(const shell::App& app, std::string_view label) {
  for (const TitleRow& row : kTitles)
    if (row.label == label) return row.message_id;
  app.report_error("window-title-unknown-window-id", Error::msg("unknown-window-id " + std::string(label)));
  return kUnknownTitle;
}

// A window that is not open counts as success, so the refresh goes on to the next one. The page is
// told only after the title was set, and the event goes to that label alone.
Result<void> retitle(shell::App& app, const std::string& label) {
  std::shared_ptr<shell::Window> window = app.get_window(label);
  if (!window) return {};
  std::string title = title_for_window(app, label);
  TRY_CTX(window->set_title(title), "shell-window-set-title", "window-set-title label=" + label);
  app.emit_to(label, kTitleChangedEvent, shell::JsonText::of(nlohmann::json(std::move(title))));
  return {};
}

// Nobody waits for the posted job's result, so a failure ends here as a report.
void refresh_on_main_thread(shell::App& app) {
  if (auto refreshed = refresh_window_titles(app); !refreshed)
    app.report_error("window-titles-refresh-after-config-change-error", refreshed.error());
}

}  // namespace

std::string title_for_window(const shell::App& app, std::string_view label) {
  const std::string_view id = message_id_for(app, label);
  std::string title = l10n::Localiser::text(app, id);
  // A window made before the texts are in would show the message id until
  // the refresh that follows them: it carries the application's name meanwhile.
  if (title == id && app.context()) return app.context()->package_info.name;
  return title;
}

// Titles set before a failure stay: if settings fails, main already has its new title while the
// three windows after it keep their old ones.
Result<void> refresh_window_titles(shell::App& app) {
  const auto config = app.state().try_get<const corvane::config::models::QuenloConfig>();
  if (!config) return fail("window-titles-config-missing");
  const auto& windows = config->app_windows;
  for (const auto* window : {&windows.main, &windows.settings, &windows.debug_traces, &windows.media_preview,
                             &windows.popover})
    TRY(retitle(app, window->label()));
  return {};
}

// Runs until recv yields nothing. The receiver is taken by value, so it lives in the coroutine
// while it is suspended.
runtime::Task<void> refresh_titles_on_config_change(shell::App& app,
                                                    runtime::Receiver<corvane::config_change::ChangeKind> receiver) {
  shell::App* owner = &app;
  while (true) {
    std::optional<corvane::config_change::ChangeKind> kind = co_await receiver.recv();
    if (!kind) break;
    // Kinds outside kWindowTitlesKinds post nothing.
    if (!corvane::config_change::kWindowTitlesKinds.contains(*kind)) continue;
    // Each matching notice posts its own refresh, and a failed post is reported without ending the
    // loop. The job carries a raw pointer, so the App must outlive whatever is still queued.
    if (auto posted = runtime::post_to_main_thread([owner] { refresh_on_main_thread(*owner); }); !posted)
      app.report_error("window-titles-refresh-main-thread-error",
                       Error::msg("window-titles-refresh-main-thread-error " + posted.error().message()));
  }
}

}  // namespace quenlo::features::windowtitles
