/*
 * Opens the settings window at a page, or brings the open one there. show_settings_window packs
 * its arguments into a closure for the main thread, where show_on_main_thread reads the config,
 * builds the path and query, and creates or navigates the window. A failure to post goes back to
 * the caller; a failure of the posted work has no caller left and is reported through the app. The
 * built path and query are compared with the open window's split URL, so building and splitting
 * must agree on their form.
 */
#include "features/settings/window.hpp"

#include <cctype>

#include "corvane/config/models.hpp"
#include "corvane/init/window.hpp"
#include "features/windowtitles/windowtitles.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::features::settings {
namespace {

// A window URL cut into what comes before its path, the path and the query.
struct UrlParts {
  std::string origin;
  std::string path;
  // Held without its "?", and unset rather than empty, which is the form settings_window_query
  // gives.
  std::optional<std::string> query;
  std::string fragment;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  // A scheme stands before any "/", "?" or "#": "://" in a query is no origin.
  if (const auto scheme = url.find("://");
      scheme != std::string_view::npos && url.substr(0, scheme).find_first_of("/?#") == std::string_view::npos) {
    const auto path_at = url.find('/', scheme + 3);
    const auto end = path_at == std::string_view::npos ? url.size() : path_at;
    parts.origin = std::string(url.substr(0, end));
    url.remove_prefix(end);
  }
  // The fragment is cut off before the query is looked for, since a "?" after the "#" belongs to
  // the fragment.
  if (const auto hash = url.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(url.substr(hash));
    url = url.substr(0, hash);
  }
  if (const auto question = url.find('?'); question != std::string_view::npos) {
    const auto query = url.substr(question + 1);
    // "/settings?" counts as having no query, so it compares equal to a request without pairs.
    if (!query.empty()) parts.query = std::string(query);
    url = url.substr(0, question);
  }
  parts.path = std::string(url);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::string frontend_url(const std::string& path, const std::optional<std::string>& query) {
  return query ? path + "?" + *query : path;
}

Result<void> show_on_main_thread(shell::App& app, const std::optional<std::string>& page, const QueryPairs& pairs) {
  const auto config = app.state().try_get<const corvane::config::models::QuenloConfig>();
  if (!config) return fail("show-settings-config-missing");
  const auto& window_config = config->app_windows.settings;
  const std::string path = settings_window_path(window_config.url(), page);
  const std::optional<std::string> query = settings_window_query(pairs);

  std::shared_ptr<shell::Window> window = app.get_window(window_config.label());
  if (!window) {
    namespace factory = corvane::init::window;
    // A new window gets its page through the URL it is created with, so it needs no navigation.
    std::shared_ptr<shell::Window> created = TRY(factory::create_webview_window(
        app, factory::config_with_url(window_config, frontend_url(path, query)),
        windowtitles::title_for_window(app, window_config.label())));
    TRY_CTX(created->show(), "window-show-settings");
    return {};
  }
  UrlParts current = split_url(window->state().url);
  // A window already at the place is not navigated and keeps what it shows. The fragment takes no
  // part: "/settings#top" counts as "/settings".
  if (current.path != path || current.query != query) {
    // The window stays on the origin it is on now; the configured URL must therefore be a path
    // without an origin.
    TRY(window->navigate(current.origin + frontend_url(path, query)));
  }
  TRY_CTX(window->show(), "window-show-settings");
  return window->set_focus();
}

}  // namespace

std::string settings_window_path(std::string_view configured_url, const std::optional<std::string>& page) {
  // Without a "?", find gives npos and the whole URL is taken. "/settings/?a=1" with the page
  // "general" becomes "/settings/general".
  std::string path(configured_url.substr(0, configured_url.find('?')));
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (page) path += "/" + *page;
  return path;
}

namespace {

// Everything but the unreserved characters is escaped, so that a value that
// comes from outside (a deep link's URL) cannot add pairs of its own.
void append_escaped(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Through unsigned char, since isalnum must not get a negative value and the shift below needs
    // 0 to 255. A space (0x20) becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

}  // namespace

std::optional<std::string> settings_window_query(const QueryPairs& pairs) {
  if (pairs.empty()) return std::nullopt;
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Each pair leaves at least its "=", so a non-empty out means that a pair came before. {"a","1
    // 2"} and {"b",""} give "a=1%202&b=".
    if (!out.empty()) out += '&';
    append_escaped(out, key);
    out += '=';
    append_escaped(out, value);
  }
  return out;
}

Result<void> show_settings_window(shell::App& app, std::optional<std::string> page, QueryPairs query) {
  // Built before the closure, which moves page away.
  std::string context = page ? "show-settings page_path=" + *page : std::string("show-settings root");
  shell::App* owner = &app;
  // Owns page and query, as the caller's may be gone when it runs; the app is held by pointer only
  // and must outlive it.
  auto work = [owner, page = std::move(page), query = std::move(query)] {
    show_settings_window_on_main_thread(*owner, page, query);
  };
  return with_context(runtime::post_to_main_thread(std::move(work)), context);
}

void show_settings_general_page(shell::App& app) {
  // Only a failed post shows up here; the window work reports its own failures later.
  if (auto shown = show_settings_window(app, std::string("general"), {}); !shown)
    app.report_error("show-settings-error", shown.error());
}

void show_settings_window_on_main_thread(shell::App& app, const std::optional<std::string>& page,
                                         const QueryPairs& query) {
  if (auto shown = show_on_main_thread(app, page, query); !shown) app.report_error("show-settings-error", shown.error());
}

}  // namespace quenlo::features::settings
