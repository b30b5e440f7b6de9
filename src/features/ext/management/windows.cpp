/*
 * Opens two app windows, or brings them forward, at a page chosen by an optional job id or
 * extension name. The posting functions hand the work to the main thread. There the configuration
 * is looked up, the target URL is built and one shared helper creates the window or reuses the one
 * found under its label. A callback compares the window's current URL with the wanted one and
 * yields a new URL only when they differ, so a page already shown is not loaded again.
 */
#include "features/ext/management/windows.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <utility>

#include "corvane/config/models.hpp"
#include "corvane/init/window.hpp"
#include "features/windowtitles/windowtitles.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned byte so that both halves index kHex within 0 to 15: 0x26 ('&') gives "%26",
// 0xC3 gives "%C3".
void append_escaped(std::string& out, unsigned char byte) {
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// The configured URL up to its first '?'.
std::string_view path_of(std::string_view url) { return url.substr(0, url.find('?')); }

// The window at `path` with `query`: created there when missing, otherwise
// navigated unless it is there already (`same` says so), then shown and focused.
Result<void> open_at(shell::App& app, const corvane::config::models::WindowConfig& config, const std::string& created_url,
                     const std::function<std::optional<std::string>(const std::string& current)>& navigation,
                     std::string_view show_context) {
  std::shared_ptr<shell::Window> window = app.get_window(config.label());
  if (!window) {
    namespace factory = corvane::init::window;
    // A new window starts at the target URL, so `navigation` is not asked and the navigate and
    // focus steps are skipped.
    std::shared_ptr<shell::Window> created = TRY(factory::create_webview_window(
        app, factory::config_with_url(config, created_url), windowtitles::title_for_window(app, config.label())));
    TRY_CTX(created->show(), show_context);
    return {};
  }
  // No value means the right page is already there. Navigating comes before showing, and a failure
  // returns early, without showing or focusing the window.
  if (std::optional<std::string> target = navigation(window->state().url)) TRY(window->navigate(std::move(*target)));
  TRY_CTX(window->show(), show_context);
  TRY(window->set_focus());
  return {};
}

std::shared_ptr<const corvane::config::models::QuenloConfig> config_of(const shell::App& app) {
  return app.state().try_get<const corvane::config::models::QuenloConfig>();
}

// The value of the URL's first pair named `key`.
std::optional<std::string> first_value(const boost::urls::url_view& url, std::string_view key) {
  // The first flag decodes '+' as a space, so "a+b" and "a%20b" in a query both yield "a b".
  boost::urls::encoding_opts opts(true, false, false);
  // A key without '=' counts as present with an empty value, which differs from the nullopt of a
  // missing key.
  for (auto param : url.params(opts))
    if (param.key == key) return param.has_value ? std::optional<std::string>(param.value) : std::string();
  return std::nullopt;
}

}  // namespace

void show_debug_traces_window_on_main_thread(shell::App& app, const std::optional<std::string>& job_id) {
  const std::string id_text = "show-debug-traces-error job_id=" + job_id.value_or("none");
  auto config = config_of(app);
  if (!config) {
    app.report_error(id_text, Error::msg("config-not-managed"));
    return;
  }
  const auto& window = config->app_windows.debug_traces;
  const std::string path(path_of(window.url()));
  // Percent-encoded, so that "&" or "=" in an id keep one parameter.
  const std::optional<std::string> query =
      job_id ? std::optional<std::string>("job_id=" + management::windows::percent_encode_query_value(*job_id))
             : std::nullopt;
  const std::string wanted = query ? path + "?" + *query : path;
  auto navigation = [&](const std::string& current) -> std::optional<std::string> {
    auto parsed = boost::urls::parse_uri_reference(current);
    // Compared as written: the wanted query is percent-encoded.
    const auto shown = parsed && parsed->has_query() ? std::optional<std::string>(parsed->encoded_query()) : std::nullopt;
    // Two absent queries compare equal. A window showing a job differs from a request without one
    // and goes to the bare path; an unparsable current URL navigates too.
    if (parsed && parsed->path() == path && shown == query)
      return std::nullopt;
    return wanted;
  };
  if (Result<void> opened = open_at(app, window, wanted, navigation, "window-show"); !opened)
    app.report_error(id_text, opened.error());
}

Result<void> show_debug_traces_window(shell::App& app, std::optional<std::string> job_id) {
  const std::string context = "show-debug-traces main-thread job_id=" + job_id.value_or("none");
  // Only the App's address travels with the posted work, so the App must outlive it; the lambda
  // owns the id.
  shell::App* handle = &app;
  return with_context(runtime::post_to_main_thread([handle, job_id = std::move(job_id)] {
                        show_debug_traces_window_on_main_thread(*handle, job_id);
                      }),
                      context);
}

namespace management::windows {
namespace {

void show_jobs_history_on_main_thread(shell::App& app, const std::optional<std::string>& extension_name) {
  const std::string id_text = "show-jobs-history-error extension_name=" + extension_name.value_or("all");
  auto config = config_of(app);
  if (!config) {
    app.report_error(id_text, Error::msg("config-not-managed"));
    return;
  }
  const auto& window = config->app_windows.settings;
  // Trailing slashes are trimmed so that "/settings/" and "/settings" both give
  // "/settings/jobs-history".
  std::string page(window.url());
  while (!page.empty() && page.back() == '/') page.pop_back();
  page += "/jobs-history";
  const std::string created_url =
      extension_name ? page + "?extension_name=" + percent_encode_query_value(*extension_name) : page;
  auto navigation = [&](const std::string& current) -> std::optional<std::string> {
    boost::urls::url url;
    // An unparsable current URL leaves `url` empty; its path then differs from the page, and the
    // target is built from the page alone.
    if (auto parsed = boost::urls::parse_uri_reference(current)) url = *parsed;
    // Compared decoded, unlike the debug-traces check: the query may read "a%20b" from creation or
    // "a+b" from a later navigation, both for the name "a b".
    if (url.path() == page && first_value(url, "extension_name") == extension_name) return std::nullopt;
    // Editing the parsed URL keeps its scheme and host. Removing the query lets a request without
    // a name clear an earlier one.
    url.set_path(page);
    url.remove_query();
    if (extension_name) url.set_encoded_query("extension_name=" + form_encode(*extension_name));
    return std::string(url.buffer());
  };
  if (Result<void> opened = open_at(app, window, created_url, navigation, "window-show-settings"); !opened)
    app.report_error(id_text, opened.error());
}

}  // namespace

std::string percent_encode_query_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool escaped = byte <= 0x20 || byte >= 0x7F || c == '"' || c == '#' || c == '&' || c == '+' || c == '=' ||
                         c == '?';
    if (escaped)
      append_escaped(out, byte);
    else
      out += c;
  }
  return out;
}

std::string form_encode(std::string_view value) {
  std::string out;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // The spelt-out ASCII ranges do not depend on the locale; "a b&c" becomes "a+b%26c".
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept)
      out += c;
    else if (c == ' ')
      out += '+';
    else
      append_escaped(out, byte);
  }
  return out;
}

runtime::Task<Result<void>> show_debug_traces_window_command(std::string job_id, shell::App& app) {
  co_return show_debug_traces_window(app, std::move(job_id));
}

runtime::Task<Result<void>> show_jobs_history_window(std::optional<std::string> extension_name, shell::App& app) {
  const std::string context = "show-jobs-history main-thread extension_name=" + extension_name.value_or("all");
  shell::App* handle = &app;
  co_return with_context(runtime::post_to_main_thread([handle, extension_name = std::move(extension_name)] {
                           show_jobs_history_on_main_thread(*handle, extension_name);
                         }),
                         context);
}

}  // namespace management::windows

}  // namespace quenlo::features::ext
