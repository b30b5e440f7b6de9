/*
 * Shows media in one preview window that is reused from file to file, and cleans up after it
 * closes. The window's URL carries the state: preview_query writes the file id and flags, and show
 * reads them back from an open window to decide whether to navigate. An image is also drawn
 * natively over the page, and if that fails the page is sent to a URL without the native flag. On
 * closing, a running trim is killed before the trimmer's cache directory is removed.
 */
#include "features/filepreview/window_manager.hpp"

#include <optional>
#include <utility>

#include "corvane/config/models.hpp"
#include "corvane/init/window.hpp"
#include "corvane/path.hpp"
#include "features/ffmpegremote/executor.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "features/windowtitles/windowtitles.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace quenlo::features::filepreview {

namespace {

constexpr std::string_view kShowContext = "show-media-preview";

// The first value of `key` in the URL's query.
std::optional<std::string> query_value(std::string_view url, std::string_view key) {
  const std::size_t mark = url.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(mark + 1);
  // The fragment is cut off first, so that it cannot end up in the last value.
  if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Without an equals sign the whole pair is the key and its value is empty. Nothing is decoded:
    // for trim, "p?file_id=7&trim=true#x" gives "true".
    if (pair.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string with_query(std::string_view url, std::string_view query) {
  // Drops the old query and fragment together: "p?a=1#x" with "b=2" becomes "p?b=2".
  const std::size_t end = url.find_first_of("?#");
  return std::string(url.substr(0, end)) + "?" + std::string(query);
}

// The picture over the page; on failure the page draws the image itself.
void apply_native_preview(shell::App& app, shell::Window& window, const std::string& input, std::string_view file_id,
                          bool trim) {
  auto applied = [&]() -> Result<void> {
    if (!runtime::is_main_thread()) return fail("native-image-preview-main-thread");
    TRY_CTX(window.set_native_image(input), "native-image-preview-load-image path=" + input);
    return {};
  }();
  if (applied) return;
  app.report_error("native-image-preview-apply", applied.error());
  // The picture goes before the navigation, or an older one could still cover the page that now
  // draws the image. The new URL lacks the native flag, which show treats as a difference, so
  // showing the same image again tries the native way once more.
  remove_native_image_preview(app, window);
  const std::string url = with_query(window.state().url, preview_query(file_id, trim, false));
  if (auto navigated = window.navigate(url); !navigated)
    app.report_error(kShowContext, navigated.error().context("native-image-preview-fallback-navigate"));
}

Result<void> show(shell::App& app, const std::string& file_id, bool trim) {
  const auto file = mf::Handler::managed_state(app)->get_file(file_id);
  if (!file) return fail("media-preview-file-not-found");
  const bool native = file->media_type == mf::MediaType::Image;
  const auto& windows = app.state().get<corvane::config::models::QuenloConfig>()->app_windows;
  const corvane::config::models::WindowConfig& configured = windows.media_preview;
  const std::string query = preview_query(file_id, trim, native);

  std::shared_ptr<shell::Window> window = app.get_window(configured.label());
  if (!window) {
    namespace factory = corvane::init::window;
    // The query is simply appended after a question mark, so the configured URL must not have one
    // of its own.
    auto created = factory::create_webview_window(app, factory::config_with_url(configured, configured.url() + "?" + query),
                                                  windowtitles::title_for_window(app, configured.label()));
    window = TRY_CTX(std::move(created), "create-media-preview-window");
    TRY_CTX(window->show(), "window-show-media-preview");
  } else {
    const std::string current = window->state().url;
    const std::optional<std::string> shown_id = query_value(current, "file_id");
    const bool shown_native = query_value(current, "native_preview") == "true";
    const std::optional<std::string> shown_trim = query_value(current, "trim");
    // Trim counts in one direction only: a window at trim=false reloads when trimming is asked
    // for, but one at trim=true stays as it is when the same file is shown without trim.
    const bool reload = shown_id != file_id || shown_native != native || (trim && shown_trim && *shown_trim != "true");
    if (reload) TRY(window->navigate(with_query(current, query)));
    TRY(window->show());
    TRY(window->set_focus());
  }
  // Comes after any navigation. The other branch matters for a reused window, where the last image
  // would otherwise stay on top of a video.
  if (native) apply_native_preview(app, *window, file->input_path, file_id, trim);
  else remove_native_image_preview(app, *window);
  return {};
}

// Stops the run whatever became of it.
runtime::Task<void> kill_current(std::shared_ptr<ffmpegremote::Executor> executor) {
  // The pointer is held by value, which keeps the executor alive while the kill is awaited.
  co_await executor->kill();
}

}  // namespace

// The id is written unescaped and query_value reads it back undecoded, so it must not contain "&"
// or "#". Id 7 with both flags set gives "file_id=7&trim=true&native_preview=true".
std::string preview_query(std::string_view file_id, bool trim, bool native_preview) {
  std::string query = "file_id=" + std::string(file_id) + "&trim=" + (trim ? "true" : "false");
  if (native_preview) query += "&native_preview=true";
  return query;
}

void remove_native_image_preview(const shell::App& app, shell::Window& window) {
  if (!window.state().native_image) return;
  if (auto removed = window.set_native_image(std::nullopt); !removed)
    app.report_error("native-image-preview-remove", removed.error());
}

namespace window_manager {

void show_media_preview(shell::App& app, std::string file_id, bool trim) {
  if (auto shown = show(app, file_id, trim); !shown) app.report_error(kShowContext, shown.error());
}

runtime::Task<void> on_preview_window_closed(shell::App& app) {
  if (auto executor = app.state().try_get<ffmpegremote::Executor>()) {
    const std::optional<ffmpegremote::state::Task> current = executor->current();
    // Only a run whose id has the trimmer's prefix belongs to this window; another current run
    // goes on. Awaiting here hands the kill request over before the deletion below starts.
    if (current && current->task_id.starts_with(kTrimmerTaskPrefix)) co_await kill_current(executor);
  }
  auto directory = corvane::path::resolve_string(kTrimmerDirectory, corvane::path::BaseDirectory::AppCache);
  if (!directory) {
    app.report_error("media-preview-close-cleanup-fs-error", directory.error());
    co_return;
  }
  auto remove = [path = std::move(*directory)]() -> Result<void> {
    // Nothing to delete is no failure: most previews never trim.
    if (!TRY(corvane::path::blocking::exists(path))) return {};
    return corvane::path::blocking::remove_dir_all(path);
  };
  // A recursive delete can take long, so it runs on the blocking pool, with the path moved into
  // the closure.
  auto removed = co_await runtime::spawn_blocking(std::move(remove));
  if (!removed) app.report_error("media-preview-close-cleanup-fs-error", removed.error());
}

}  // namespace window_manager

}  // namespace quenlo::features::filepreview
