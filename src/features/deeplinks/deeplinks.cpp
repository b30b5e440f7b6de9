/*
 * Turns link texts into actions on the application. Texts come from the launch through start_up
 * and from the new-URL event through on_new_urls; both end in accept, which drops a link, keeps it
 * or spawns its task. That task, handle_deeplink, parses the link, checks the files and choices it
 * names, then performs the action, reporting a failure at whichever step it occurs. The Handler is
 * the state both sources share: until started() is called, accepted links wait in it. install has
 * to run before start_up, which does nothing without a managed handler.
 */
#include "features/deeplinks/deeplinks.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "corvane/config/models.hpp"
#include "features/ext/management/windows.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/sql/debug_traces/queries.hpp"
#include "features/l10n/localiser.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/add_files.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/trigger.hpp"
#include "features/popover/manager.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/settings/window.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/dialogs.hpp"
#include "utils/file_extension.hpp"

namespace quenlo::features::deeplinks {
namespace {

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// A plain file name such as "out.mp4" passes; "a/b", ".." and the empty name do not. With no slash
// and no dot name left, the value can only name an entry directly inside its directory.
bool one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// NUL is refused because C file calls stop reading at it, so the path they open would be shorter
// than the one checked here.
bool absolute(std::string_view path) {
  return path.find('\0') == std::string_view::npos && std::filesystem::path(path).is_absolute();
}

// Only the ASCII capitals change, whatever the locale; the bytes of multi-byte UTF-8 characters
// pass through as they are.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The pointer reaches into the managed config, so it is valid only while the application keeps
// that config. Null when none is managed.
const std::string* configured_scheme(const shell::App& app) {
  const auto config = app.state().try_get<const corvane::config::models::QuenloConfig>();
  return config ? &config->deeplinks.scheme : nullptr;
}

// ---------------------------------------------------------------- the question

shell::Confirmation consent_texts(const shell::App& app, const Consent& consent) {
  std::string directories;
  // The separator is picked before the append, while the text is still empty for the first
  // directory: "/a" and "/b" give "/a, /b".
  for (const auto& directory : consent.directories) directories += (directories.empty() ? "" : ", ") + directory;
  // consent_needed returns a Consent only when there is a directory or the Trash is involved, so
  // an empty directory list here means Trash alone.
  const char* id = consent.directories.empty() ? "deeplinks_confirm_trash_message"
                   : consent.trash             ? "deeplinks_confirm_directory_and_trash_message"
                                               : "deeplinks_confirm_directory_message";
  // The message ids stand in as the texts; without a localiser they are returned unchanged.
  shell::Confirmation texts{.message = id,
                            .detail = "deeplinks_confirm_detail",
                            .confirm = "deeplinks_confirm_button",
                            .cancel = "deeplinks_confirm_cancel_button"};
  if (const auto localiser = l10n::Localiser::try_managed(app)) {
    const l10n::FluentArgs args{{"count", static_cast<double>(consent.count)}, {"directory", directories}};
    texts.message = localiser->get_with_args(texts.message, args);
    texts.detail = localiser->get(texts.detail);
    texts.confirm = localiser->get(texts.confirm);
    texts.cancel = localiser->get(texts.cancel);
  }
  return texts;
}

// When the question cannot be put, the result is a failure and not a yes, so compress_files stops
// before handing anything on.
runtime::Task<Result<bool>> ask_consent(shell::App& app, Consent consent) {
  const auto dialogs = app.state().try_get<shell::Dialogs>();
  if (!dialogs) co_return fail("deeplinks-dialogs-missing");
  shell::Confirmation texts = consent_texts(app, consent);
  co_return co_await dialogs->confirm(std::move(texts));
}

// ---------------------------------------------------------------- preset

runtime::Task<std::vector<mf::InputFile>> with_preset(shell::App& app, std::string id,
                                                      std::vector<mf::InputFile> files) {
  // The preset is optional to the compression: each early return hands the files back unchanged
  // and the caller goes on with them. A missing store is reported under the same reason as a
  // failed existence check.
  const auto store = app.state().try_get<mediapresets::storage::Storage>();
  if (!store) {
    const Error missing = Error::msg("media-presets-store-missing");
    report_preset_fallback(app, id, "exists-check-error", &missing);
    co_return files;
  }
  Result<bool> exists = co_await store->has_reusable_item(id);
  if (!exists) {
    report_preset_fallback(app, id, "exists-check-error", &exists.error());
    co_return files;
  }
  if (!*exists) {
    report_preset_fallback(app, id, "missing", nullptr);
    co_return files;
  }
  // Read once for the preset and copied into each matching file below.
  Result<mf::CurrentFileParams> params = co_await store->get_file_params(id);
  if (!params) {
    report_preset_fallback(app, id, "file-params-error", &params.error());
    co_return files;
  }
  const auto manifest = app.state().try_get<remote_config_manifest::storage::Storage>();
  // Without the manifest or its map no file can be matched to a media type, so the files stay as
  // they are; neither case is reported.
  if (!manifest) co_return files;
  const std::optional<std::map<std::string, mf::MediaType>> types = co_await manifest->get_extension_media_types();
  if (!types) co_return files;
  for (auto& file : files) {
    const std::optional<std::string> extension = utils::file_extension(file.absolutePath);
    if (!extension) continue;
    // Lowered before the lookup, so "MP4" and "mp4" find the same entry. A file with no extension
    // or an unlisted one is skipped and keeps its own settings.
    const auto type = types->find(lower_ascii(*extension));
    if (type == types->end()) continue;
    // Asked per file, since the media type decides which presets of the item are returned. A
    // failure here costs only this file its preset; the loop goes on.
    Result<nlohmann::json> presets = co_await store->get_reusable_media_presets_unchecked(id, type->second);
    if (!presets) {
      report_preset_fallback(app, id, "media-presets-error", &presets.error());
      continue;
    }
    // The three fields are set together and only after the presets were read, so a file never
    // carries the preset's parameters without its presets. A presetsOverride that came with the
    // link is not touched.
    file.presetsGlobal = std::move(*presets);
    file.sourceParams = *params;
    file.hasSourceSettingsOverride = true;
  }
  co_return files;
}

// ---------------------------------------------------------------- actions

runtime::Task<Result<void>> show_debug_traces(shell::App& app, std::optional<std::string> job_id) {
  const auto database = app.state().try_get<ext::sql::Database>();
  if (!database) co_return fail(Error::msg("ext-database-missing").context("deeplinks-debug-traces-get-job-ids"));
  CO_TRY_CTX(const std::vector<ext::sql::debug_traces::JobInfo> jobs,
             co_await ext::sql::debug_traces::get_job_ids(*database), "deeplinks-debug-traces-get-job-ids");
  // The named job when it has traces, else the newest.
  std::optional<std::string> chosen;
  // Without a job_id the predicate is false for each job, so the search ends at end() and the
  // first job is taken. With no jobs at all, chosen stays empty and the window is still opened.
  const auto known = std::find_if(jobs.begin(), jobs.end(), [&](const ext::sql::debug_traces::JobInfo& job) {
    return job_id && job.job_id == *job_id;
  });
  if (known != jobs.end()) chosen = known->job_id;
  else if (!jobs.empty()) chosen = jobs.front().job_id;
  co_return ext::show_debug_traces_window(app, std::move(chosen));
}

// Hands the files on; a failure is also a toast under `toast_key`.
runtime::Task<Result<mf::FileAddStatusMap>> hand_files(shell::App& app, std::vector<mf::InputFile> files,
                                                      mf::MediaFileSource source, mf::NewFilesMode mode,
                                                      std::string toast_key) {
  // The shared handler is held in the coroutine frame and also passed on, so it outlives the wait.
  // Its absence is returned as an error without a toast.
  const auto handler = app.state().try_get<mf::Handler>();
  if (!handler) co_return fail("mf-handler-not-managed");
  Result<mf::FileAddStatusMap> added = co_await mf::Handler::handle_new_files(handler, std::move(files),
                                                                              std::move(source), mode);
  // The toast is an addition: the error itself still goes back to the caller and is reported by
  // handle_deeplink. A toast that fails must not replace that first error.
  if (!added)
    ignore_error(mf::forward_error_to_frontend(app, std::move(toast_key), added.error().render()),
                 "a toast that cannot be shown is dropped");
  co_return std::move(added);
}

// The map of per-file statuses is dropped: only a failure of the whole call counts as an error,
// not a file that was turned down.
runtime::Task<Result<void>> add_files(shell::App& app, std::vector<std::string> paths) {
  std::vector<mf::InputFile> files = mf::input_files_from_paths(paths);
  auto added = co_await hand_files(app, std::move(files), mf::source::DeeplinkAddFiles{}, mf::NewFilesMode::JustAdd,
                                   "deeplinkAddFiles");
  CO_TRY_VOID(added);
  co_return Result<void>{};
}

runtime::Task<Result<void>> compress_files(shell::App& app, action::CompressFiles compress) {
  // Asked before anything else happens: a refusal leaves no trace.
  if (std::optional<Consent> consent = consent_needed(compress.files)) {
    // A dialog that fails ends the action with its error, while a "no" ends it as a success, so a
    // refusal is not reported as a fault.
    Result<bool> agreed = co_await ask_consent(app, std::move(*consent));
    CO_TRY_VOID(agreed);
    if (!*agreed) co_return Result<void>{};
  }
  std::vector<mf::InputFile> files = std::move(compress.files);
  if (compress.preset_id) files = co_await with_preset(app, *compress.preset_id, std::move(files));
  auto added = co_await hand_files(app, std::move(files), mf::source::DeeplinkCompressFiles{},
                                   mf::NewFilesMode::TriggerIfIdle, "deeplinkCompressFiles");
  CO_TRY_VOID(added);
  // From here on the work has been handed over and only the popover is left, so no accepted file
  // or no settings store ends in success without it.
  if (!mf::any_file_accepted(*added)) co_return Result<void>{};
  const auto settings = app.state().try_get<usersettings::storage::Storage>();
  if (!settings) co_return Result<void>{};
  const bool show = co_await settings->get(usersettings::settings::deeplink_compression_show_popover_enabled);
  if (show) popover::manager::show_from_app(app);
  co_return Result<void>{};
}

// The last line takes for granted that only CompressFiles is left: std::get throws for any other
// alternative, Unsupported included. handle_deeplink filters that one out first, and a new action
// needs its own branch above the last line.
runtime::Task<Result<void>> perform(shell::App& app, DeeplinkAction action) {
  if (const auto* open = std::get_if<action::OpenSettings>(&action))
    co_return settings::show_settings_window(app, std::string(settings_page_path(open->page)), {});
  if (auto* traces = std::get_if<action::ShowDebugTraces>(&action))
    co_return co_await show_debug_traces(app, std::move(traces->job_id));
  if (auto* import = std::get_if<action::ImportExtension>(&action)) {
    settings::QueryPairs query;
    // The link does not import anything here; its URL is passed to the extensions page as the
    // query value import_url.
    query.emplace_back("import_url", std::move(import->url));
    co_return settings::show_settings_window(app, std::string("extensions"), std::move(query));
  }
  if (auto* add = std::get_if<action::AddFiles>(&action)) co_return co_await add_files(app, std::move(add->paths));
  co_return co_await compress_files(app, std::move(std::get<action::CompressFiles>(action)));
}

// The checks of what a link asks of the user's files, off the runtime's
// threads (they read the file system).
runtime::Task<Result<void>> check_link(const DeeplinkAction& action) {
  // Actions that name no files leave this list empty and pass without a trip to a worker thread.
  std::vector<std::string> paths;
  if (const auto* add = std::get_if<action::AddFiles>(&action)) paths = add->paths;
  const auto* compress = std::get_if<action::CompressFiles>(&action);
  if (compress) {
    // Looks only at strings, so it runs first and in place; a bad name or directory is refused
    // before the file system is read.
    CO_TRY_VOID(check_choices(compress->files));
    for (const auto& file : compress->files) paths.push_back(file.absolutePath);
  }
  if (paths.empty()) co_return Result<void>{};
  // The closure owns its list of paths, so the worker thread does not depend on this coroutine's
  // locals.
  auto check = [paths = std::move(paths)] { return check_paths(paths); };
  co_return co_await runtime::spawn_blocking(std::move(check));
}

// True when the link was kept for later or its task was spawned. read_url has lowered the link's
// scheme, so the configured one has to be lower case to match.
bool accept(Handler& handler, std::vector<DeeplinkUrl> urls) {
  shell::App& app = handler.app();
  const std::string* scheme = configured_scheme(app);
  if (!scheme || urls.size() != 1 || urls.front().scheme != *scheme) return false;
  // Passes a copy, so that urls is still whole for the task below when the handler no longer keeps
  // links.
  if (handler.keep_until_started(urls)) return true;
  return app.spawn(handle_deeplink(app, std::move(urls)));
}

// Every text a URL, or nothing at all.
std::optional<std::vector<DeeplinkUrl>> read_all(const std::vector<std::string>& texts) {
  // One unreadable text discards the good ones beside it. An empty list is read as an empty list,
  // which accept then refuses by its size.
  std::vector<DeeplinkUrl> urls;
  for (const auto& text : texts) {
    Result<DeeplinkUrl> url = read_url(text);
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

// The event's payload comes as loose JSON: a single item that is not a string drops the whole
// event before any text is read.
void on_new_urls(Handler& handler, const nlohmann::json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> texts;
  for (const auto& item : payload) {
    if (!item.is_string()) return;
    texts.push_back(item.get<std::string>());
  }
  if (auto urls = read_all(texts)) accept(handler, std::move(*urls));
}

}  // namespace

// The flag is tested and the link stored under one lock, the same that started() takes, so no link
// can slip into waiting_ after it was emptied.
bool Handler::keep_until_started(std::vector<DeeplinkUrl> urls) {
  std::lock_guard lock(mutex_);
  if (started_) return false;
  waiting_.push_back(std::move(urls));
  return true;
}

// Sets the flag and empties the list in one locked step. A second call gets an empty list.
std::vector<std::vector<DeeplinkUrl>> Handler::started() {
  std::lock_guard lock(mutex_);
  started_ = true;
  return std::exchange(waiting_, {});
}

void handle_urls(Handler& handler, const std::vector<std::string>& urls) {
  if (auto read = read_all(urls)) accept(handler, std::move(*read));
}

// The links are taken by value because the task runs on after accept has returned; app is a
// reference and has to outlive the task. Only the first link is used, and accept lets through
// lists of exactly one.
runtime::Task<void> handle_deeplink(shell::App& app, std::vector<DeeplinkUrl> urls) {
  if (urls.empty()) co_return;
  const DeeplinkUrl url = std::move(urls.front());
  Result<DeeplinkAction> parsed = parse_deeplink(url, app);
  if (!parsed) {
    report_url_error(app, "deeplinks-parse-error", url, parsed.error());
    co_return;
  }
  if (std::holds_alternative<action::Unsupported>(*parsed)) {
    report_error(app, "deeplinks-ignored",
                 Error::msg("ignored-deeplink reason=unsupported-deeplink url=" + reported_url(url)));
    co_return;
  }
  // Runs before perform, so a refused link has had no effect yet. It shares the id of a parse
  // failure; "deeplinks-handle-error" is kept for failures of perform.
  if (Result<void> checked = co_await check_link(*parsed); !checked) {
    report_url_error(app, "deeplinks-parse-error", url, checked.error());
    co_return;
  }
  Result<void> done = co_await perform(app, std::move(*parsed));
  if (!done) report_url_error(app, "deeplinks-handle-error", url, done.error());
}

std::string reported_url(const DeeplinkUrl& url) { return url.text.substr(0, url.text.find_first_of("?#")); }

void report_error(shell::App& app, std::string_view id, const Error& error) { app.report_error(id, error); }

void report_url_error(shell::App& app, std::string_view id, const DeeplinkUrl& url, const Error& error) {
  report_error(app, id, Error::msg("url=" + reported_url(url) + " error=" + error.render()));
}

// Gives for example "deeplink-reusable-presets-fallback id=p1 reason=missing"; a null error just
// leaves out the " error=" part.
void report_preset_fallback(shell::App& app, std::string_view preset_id, std::string_view reason,
                            const Error* error) {
  std::string message = "deeplink-reusable-presets-fallback id=" + std::string(preset_id) + " reason=" +
                        std::string(reason);
  if (error) message += " error=" + error->render();
  report_error(app, "deeplinks-preset-id-fallback", Error::msg(std::move(message)));
}

Result<void> check_paths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (!absolute(path)) return fail("Path is not absolute: " + in_quotes(path));
    std::error_code error;
    // The error_code overload does not throw: a lookup that fails, say for lack of permission,
    // gives false and is reported as a path that does not exist.
    if (!std::filesystem::exists(path, error)) return fail("Path does not exist: " + in_quotes(path));
  }
  return {};
}

// Checks only the alternatives that carry text from the link, a specific name and a custom
// directory; files without params and the other alternatives pass.
Result<void> check_choices(const std::vector<mf::InputFile>& files) {
  for (const auto& file : files) {
    if (!file.params) continue;
    if (const auto& name = file.params->outputFileName) {
      if (const auto* specific = std::get_if<mf::file_params::SpecificName>(&*name);
          specific && !one_component(specific->name))
        return fail("Name is not one path component: " + in_quotes(specific->name));
    }
    if (const auto& directory = file.params->outputDirectory) {
      if (const auto* custom = std::get_if<mf::file_params::CustomDirectory>(&*directory);
          custom && !absolute(custom->directory))
        return fail("Directory is not absolute: " + in_quotes(custom->directory));
    }
  }
  return {};
}

// The count covers all files of the link, also those that ask for nothing special. Directories are
// compared as written: "/a", "/b", "/a" give two entries, but "/a" and "/a/" would count as
// different.
std::optional<Consent> consent_needed(const std::vector<mf::InputFile>& files) {
  Consent consent;
  consent.count = files.size();
  for (const auto& file : files) {
    if (!file.params) continue;
    if (file.params->inputFileBehaviour == mf::InputFileBehaviourParams::MoveToTrash) consent.trash = true;
    if (const auto& directory = file.params->outputDirectory) {
      const auto* custom = std::get_if<mf::file_params::CustomDirectory>(&*directory);
      if (custom && std::find(consent.directories.begin(), consent.directories.end(), custom->directory) ==
                        consent.directories.end())
        consent.directories.push_back(custom->directory);
    }
  }
  if (!consent.trash && consent.directories.empty()) return std::nullopt;
  return consent;
}

// The listener holds its own shared pointer, so the handler lives at least as long as the
// callback. It is managed as well, which is how start_up finds it.
void install(const corvane::install::Setup& setup, std::string_view new_url_event) {
  shell::App& app = setup.app;
  auto handler = std::make_shared<Handler>(app);
  app.manage(handler);
  app.listen(std::string(new_url_event), [handler](const shell::Event& event) { on_new_urls(*handler, event.payload); });
}

void start_up(shell::App& app, Result<std::optional<std::vector<std::string>>> launch_urls) {
  const auto handler = app.state().try_get<Handler>();
  if (!handler) {
    ignore_error(launch_urls, "an app without the deep-link handler takes no links");
    return;
  }
  // Has to come before the launch links are handled: while the start-up step counts as not run,
  // accept would only put them behind those already waiting.
  std::vector<std::vector<DeeplinkUrl>> waiting = handler->started();
  // A failure to get the launch links is reported but does not stop the step, so the waiting links
  // below are still taken.
  if (!launch_urls)
    app.report_error("app-initialise-deeplinks-get-current-error",
                     std::move(launch_urls).error().context("init-app-deeplinks-get-current"));
  else if (*launch_urls)
    handle_urls(*handler, **launch_urls);
  // The flag is set by now, so accept spawns these instead of keeping them again. Tasks are
  // started in order of arrival and not awaited, so one may overtake another.
  for (auto& urls : waiting) accept(*handler, std::move(urls));
}

}  // namespace quenlo::features::deeplinks
