/*
 * Carries out the settings commands by reading and writing typed keys of the settings store.
 * Simple getters pass a store read through answer; simple setters go through write_and_answer,
 * which echoes the value only once the write has succeeded. The others add a step of their own:
 * putting a list in order, emitting an event, validating before the write, or keeping the two
 * records of one banner in step. Commands given the service reach the store through it, and
 * set_jobs_debug_mode also uses its app to emit.
 */
#include "features/usersettings/commands.hpp"

#include <set>
#include <utility>

#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/concurrent_jobs.hpp"
#include "shell/app.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::usersettings::commands {

namespace {

// Links the banner list to the separate dismissed flag: get_closed_banner_ids adds this id while
// the flag is set, and set_banner_closed updates the flag when it is given this id.
constexpr std::string_view kNotificationsSuggestionBanner = "notifications-suggestion";
constexpr std::string_view kJobsDebugModeChanged = "usersettings-jobs-debug-mode-changed";

// Lifts a read that yields a plain value into the Result a command answers with, always as a
// success. The task is taken by value so that it lives in this coroutine until it has been
// awaited.
template <class T>
Answer<T> answer(runtime::Task<T> read) {
  co_return co_await std::move(read);
}

// Writes `value` and answers it; a failed write is the store's error as it is.
template <class T, class D>
Answer<T> write_and_answer(storage::Storage store, Setting<T, D> setting, T value) {
  // The store is a copy held by this coroutine, since the setters that call it are plain functions
  // whose shared pointer is gone once they return the task. The value is not moved into the write
  // because it is answered afterwards.
  CO_TRY_VOID(co_await store.set(setting, value));
  co_return value;
}

// As above, with the failed write wrapped in `context`.
template <class T, class D>
Answer<T> write_and_answer(storage::Storage store, Setting<T, D> setting, T value, std::string context) {
  // The early return leaves the value unanswered, so a caller never sees a new value that was not
  // written.
  CO_TRY_VOID_CTX(co_await store.set(setting, value), context);
  co_return value;
}

// A coroutine of its own because this write takes a media type besides the setting and the value.
// It holds the shared pointer by value, which keeps the store alive until the write is done.
Answer<std::uint64_t> write_per_type(StorePtr store, mf::MediaType type, std::uint64_t count) {
  CO_TRY_VOID(co_await store->set(settings::media_type_concurrent_jobs, type, count));
  co_return count;
}

runtime::Task<Result<void>> validate_and_write(RuntimeConfig params, StorePtr store) {
  // Validation comes first, so refused parameters never reach the store. Its error passes on as it
  // is, while a failed write gets a context, which lets the report tell the two apart.
  CO_TRY_VOID(params.validate());
  CO_TRY_VOID_CTX(co_await store->set(settings::js_settings, params), "store-set-js-settings-serialization");
  co_return Result<void>{};
}

}  // namespace

// ---------------------------------------------------------------- plain getters

Answer<bool> get_retry_larger_outputs_enabled(StorePtr store) {
  return answer(store->get(settings::retry_larger_outputs_enabled));
}
Answer<bool> get_hardware_acceleration_enabled(StorePtr store) {
  return answer(store->get(settings::hardware_acceleration));
}
Answer<bool> get_show_main_window_on_startup_enabled(StorePtr store) {
  return answer(store->get(settings::show_main_window_on_startup_enabled));
}
Answer<bool> get_require_option_to_show_dropzone(StorePtr store) {
  return answer(store->get(settings::require_option_to_show_dropzone));
}
Answer<bool> get_enable_drop_directories(StorePtr store) { return answer(store->get(settings::enable_drop_directories)); }
Answer<DropDirectoriesDepth> get_drop_directories_depth(StorePtr store) {
  return answer(store->get(settings::drop_directories_depth));
}
Answer<std::vector<mf::MediaType>> get_drop_directories_media_types(StorePtr store) {
  return answer(store->get(settings::drop_directories_media_types));
}
Answer<MainWindowFileDropBehaviour> get_main_window_file_drop_behaviour(StorePtr store) {
  return answer(store->get(settings::main_window_file_drop_behaviour));
}
Answer<bool> get_enable_popover_auto_hide(StorePtr store) {
  return answer(store->get(settings::enable_popover_auto_hide));
}
Answer<std::uint64_t> get_popover_auto_hide_timeout_ms(StorePtr store) {
  return answer(store->get(settings::popover_auto_hide_timeout_ms));
}
Answer<bool> get_deeplink_compression_show_popover_enabled(ServicePtr service) {
  return answer(service->storage().get(settings::deeplink_compression_show_popover_enabled));
}
Answer<bool> get_popover_auto_show_enabled(ServicePtr service) {
  return answer(service->storage().get(settings::enable_popover_auto_show));
}
Answer<std::vector<mf::MediaType>> get_clipboard_auto_compression_media_types(StorePtr store) {
  return answer(store->get(settings::clipboard_auto_compression_media_types));
}
Answer<bool> get_clipboard_auto_compression_show_popover_enabled(ServicePtr service) {
  return answer(service->storage().get(settings::clipboard_auto_compression_show_popover_enabled));
}
Answer<bool> get_jobs_debug_mode(ServicePtr service) {
  return answer(service->storage().get(settings::jobs_debug_mode_enabled));
}
// The one getter here that does not read a key itself: concurrent_jobs is given both the store and
// the manifest, so the number answered may be one that was never stored.
Answer<std::uint64_t> get_concurrent_jobs(mf::MediaType media_type, StorePtr store, ManifestPtr manifest) {
  return answer(concurrent_jobs(*store, *manifest, media_type));
}

// ---------------------------------------------------------------- plain setters

Answer<bool> set_retry_larger_outputs_enabled(bool enabled, StorePtr store) {
  return write_and_answer(*store, settings::retry_larger_outputs_enabled, enabled);
}
// Hands back the store's own task: there is no value to echo, and a failed write keeps the store's
// error without a context.
Answer<void> set_hardware_acceleration_enabled(bool enabled, StorePtr store) {
  return store->set(settings::hardware_acceleration, enabled);
}
Answer<bool> set_show_main_window_on_startup_enabled(bool enabled, StorePtr store) {
  return write_and_answer(*store, settings::show_main_window_on_startup_enabled, enabled);
}
Answer<bool> set_require_option_to_show_dropzone(bool enabled, StorePtr store) {
  return write_and_answer(*store, settings::require_option_to_show_dropzone, enabled);
}
Answer<bool> set_enable_drop_directories(bool enabled, StorePtr store) {
  return write_and_answer(*store, settings::enable_drop_directories, enabled);
}
Answer<std::vector<mf::MediaType>> set_drop_directories_media_types(std::vector<mf::MediaType> media_types,
                                                                     StorePtr store) {
  // Stored as given, with order and repeats kept, unlike the clipboard list further down.
  return write_and_answer(*store, settings::drop_directories_media_types, std::move(media_types),
                          "store-set-drop-directories-media-types");
}
Answer<bool> set_enable_popover_auto_hide(bool enabled, StorePtr store) {
  return write_and_answer(*store, settings::enable_popover_auto_hide, enabled);
}
// No range is checked here: 0 is passed to the store like any other number.
Answer<std::uint64_t> set_popover_auto_hide_timeout_ms(std::uint64_t timeout_ms, StorePtr store) {
  return write_and_answer(*store, settings::popover_auto_hide_timeout_ms, timeout_ms);
}
Answer<bool> set_watch_directories_show_popover_enabled(bool enabled, ServicePtr service) {
  return write_and_answer(service->storage(), settings::watch_directories_show_popover_enabled, enabled,
                          "store-set-watch-directories-show-popover-enabled");
}
Answer<std::vector<mf::MediaType>> set_clipboard_auto_compression_media_types(std::vector<mf::MediaType> media_types,
                                                                               StorePtr store) {
  // The set drops repeats and the walk over kAllMediaTypes sets the order: given its second, first
  // and second type again, the result is first, second. An empty list stays empty and is still
  // written.
  const std::set<mf::MediaType> given(media_types.begin(), media_types.end());
  std::vector<mf::MediaType> normalised;
  for (const mf::MediaType type : mf::kAllMediaTypes)
    if (given.contains(type)) normalised.push_back(type);
  return write_and_answer(*store, settings::clipboard_auto_compression_media_types, std::move(normalised),
                          "store-set-clipboard-auto-compression-media-types");
}
Answer<bool> set_clipboard_auto_compression_show_popover_enabled(bool enabled, ServicePtr service) {
  return write_and_answer(service->storage(), settings::clipboard_auto_compression_show_popover_enabled, enabled);
}
Answer<void> set_jobs_debug_mode(bool enabled, ServicePtr service) {
  // Read before the write, since afterwards the old flag could no longer be compared. With false
  // stored, setting true writes and emits "true"; setting true again writes but emits nothing.
  const bool before = co_await service->storage().get(settings::jobs_debug_mode_enabled);
  // A failed write returns here, so listeners are not told of a change that was not stored.
  CO_TRY_VOID(co_await service->storage().set(settings::jobs_debug_mode_enabled, enabled));
  if (before != enabled) service->app().emit(kJobsDebugModeChanged, shell::JsonText(enabled ? "true" : "false"));
  co_return Result<void>{};
}
Answer<bool> set_deeplink_compression_show_popover_enabled(bool enabled, ServicePtr service) {
  return write_and_answer(service->storage(), settings::deeplink_compression_show_popover_enabled, enabled,
                          "store-set-deeplink-compression-show-popover-enabled");
}
Answer<std::uint64_t> set_concurrent_jobs(mf::MediaType media_type, std::uint64_t concurrent_jobs, StorePtr store) {
  return write_per_type(store, media_type, concurrent_jobs);
}
Answer<void> reset_output_file_counter(StorePtr store) {
  return store->set(settings::output_file_counter, std::uint64_t{1});
}

// ---------------------------------------------------------------- structured values

Answer<RuntimeConfig> get_js_settings(StorePtr store) {
  // This read can fail, unlike the plain getters: the error is reported and then answered
  // unchanged, with no default put in its place.
  Result<RuntimeConfig> read = co_await store->get_js_settings();
  if (!read) store->app().report_error("usersettings-get-js-settings-error", read.error());
  co_return read;
}

Answer<RuntimeConfig> set_js_settings(RuntimeConfig params, StorePtr store) {
  // Gets a copy of the parameters, because they are answered below. Both kinds of failure come
  // back through this one result, so each is reported once.
  Result<void> done = co_await validate_and_write(params, store);
  if (!done) {
    store->app().report_error("usersettings-set-js-settings-error", done.error());
    // The error is moved out only now, after the report has used it.
    co_return std::unexpected(std::move(done).error());
  }
  co_return params;
}

Answer<DropDirectoriesDepth> set_drop_directories_depth(DropDirectoriesDepth depth, StorePtr store) {
  return write_and_answer(*store, settings::drop_directories_depth, std::move(depth),
                          "store-set-drop-directories-depth");
}

Answer<MainWindowFileDropBehaviour> set_main_window_file_drop_behaviour(MainWindowFileDropBehaviour behaviour,
                                                                        StorePtr store) {
  return write_and_answer(*store, settings::main_window_file_drop_behaviour, behaviour);
}

// ---------------------------------------------------------------- analytics switch

Answer<bool> get_analytics_enabled(ServicePtr service) {
  return answer(service->storage().get(settings::analytics_enabled));
}

// Writes the flag and nothing more: no event is emitted and the value is not echoed.
Answer<void> set_analytics_enabled(bool enabled, ServicePtr service) {
  return service->storage().set(settings::analytics_enabled, enabled);
}

// ---------------------------------------------------------------- banners

Answer<std::vector<std::string>> get_closed_banner_ids(StorePtr store) {
  // An unreadable list counts as empty here; closing a banner refuses it instead.
  const std::vector<std::string> closed = co_await store->get(settings::closed_banner_ids);
  // The set sorts the ids and drops repeats, so a banner that is both listed and flagged appears
  // once.
  std::set<std::string> ids(closed.begin(), closed.end());
  // The flag can only add the id: when it is false, an id already in the stored list stays in the
  // answer.
  if (co_await store->get(settings::notifications_suggestion_dismissed)) ids.emplace(kNotificationsSuggestionBanner);
  co_return std::vector<std::string>(ids.begin(), ids.end());
}

Answer<bool> set_banner_closed(std::string id, bool closed, StorePtr store) {
  // Ids are compared and stored trimmed, so " a " and "a" are the same banner. An id of nothing
  // but whitespace is refused before the store is touched.
  const std::string trimmed(utils::trim_unicode_whitespace(id));
  if (trimmed.empty()) co_return fail("user-settings-set-banner-closed-empty-id");

  // Uses read, not get, to tell a list that was never stored from one that cannot be read. The
  // first starts an empty set; the second has to stop here, because writing a list built from
  // nothing would lose the ids closed earlier.
  CO_TRY_CTX(std::optional<std::vector<std::string>> stored, co_await store->read(settings::closed_banner_ids),
             "user-settings-get-closed-banner-ids");
  // With "b" and "a" stored, closing "c" writes a, b, c. Closing a listed id or reopening one that
  // is not listed leaves the set as it was.
  std::set<std::string> ids;
  if (stored) ids.insert(stored->begin(), stored->end());
  if (closed)
    ids.insert(trimmed);
  else
    ids.erase(trimmed);

  // Written also when nothing changed.
  std::vector<std::string> list(ids.begin(), ids.end());
  CO_TRY_VOID_CTX(co_await store->set(settings::closed_banner_ids, std::move(list)),
                  "user-settings-set-closed-banner-ids");

  // The flag has to follow the list: were it left set on reopening, get_closed_banner_ids would
  // add the id again and the banner would still count as closed. If this second write fails, the
  // list is already written; repeating the call writes both.
  if (trimmed == kNotificationsSuggestionBanner) {
    CO_TRY_VOID_CTX(co_await store->set(settings::notifications_suggestion_dismissed, closed),
                    "user-settings-sync-notifications-suggestion-banner-closed");
  }
  co_return closed;
}

// Answers from the flag alone; the list of closed ids is not consulted.
Answer<bool> get_notifications_suggestion_dismissed(StorePtr store) {
  return answer(store->get(settings::notifications_suggestion_dismissed));
}

// Writes only the flag and leaves the list of closed ids as it is, whereas set_banner_closed with
// the banner's id writes both.
Answer<bool> set_notifications_suggestion_dismissed(bool dismissed, StorePtr store) {
  return write_and_answer(*store, settings::notifications_suggestion_dismissed, dismissed);
}

}  // namespace quenlo::features::usersettings::commands
