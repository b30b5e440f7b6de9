#include "features/usersettings/commands.hpp"

#include <set>
#include <utility>

#include "shell/app.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::usersettings::commands {

namespace {

using quenlo::service::kv_store::KvStore;

constexpr std::string_view kNotificationsSuggestionBanner = "notifications-suggestion";

template <class T>
Answer<T> answer(runtime::Task<T> read) {
  co_return co_await std::move(read);
}

// Writes `value` under `key` and answers it. `context`, when given, wraps a
// failed write; otherwise the store's own error goes out unchanged.
template <class T>
Answer<T> write_and_answer(KvStore table, std::string key, T value, std::string context = {}) {
  Result<void> written = co_await table.set(std::move(key), value);
  if (!written) {
    Error error = std::move(written).error();
    if (!context.empty()) error = std::move(error).context(std::move(context));
    co_return std::unexpected(std::move(error));
  }
  co_return value;
}

template <class T>
Answer<void> write_only(KvStore table, std::string key, T value) {
  co_return co_await table.set(std::move(key), std::move(value));
}

std::string key(std::string_view k) { return std::string(k); }

}  // namespace

// ---------------------------------------------------------------- plain getters

Answer<bool> get_retry_larger_outputs_enabled(StorePtr store) {
  return answer(store->get_retry_larger_outputs_enabled());
}
Answer<bool> get_hardware_acceleration_enabled(StorePtr store) { return answer(store->get_hardware_acceleration()); }
Answer<bool> get_show_main_window_on_startup_enabled(StorePtr store) {
  return answer(store->get_show_main_window_on_startup_enabled());
}
Answer<bool> get_require_option_to_show_dropzone(StorePtr store) {
  return answer(store->get_require_option_to_show_dropzone());
}
Answer<bool> get_enable_drop_directories(StorePtr store) { return answer(store->get_enable_drop_directories()); }
Answer<DropDirectoriesDepth> get_drop_directories_depth(StorePtr store) {
  return answer(store->get_drop_directories_depth());
}
Answer<std::vector<mf::MediaType>> get_drop_directories_media_types(StorePtr store) {
  return answer(store->get_drop_directories_media_types());
}
Answer<MainWindowFileDropBehaviour> get_main_window_file_drop_behaviour(StorePtr store) {
  return answer(store->get_main_window_file_drop_behaviour());
}
Answer<bool> get_enable_popover_auto_hide(StorePtr store) { return answer(store->get_enable_popover_auto_hide()); }
Answer<std::uint64_t> get_popover_auto_hide_timeout_ms(StorePtr store) {
  return answer(store->get_popover_auto_hide_timeout_ms());
}
Answer<bool> get_deeplink_compression_show_popover_enabled(ServicePtr service) {
  return answer(service->storage().get_deeplink_compression_show_popover_enabled());
}
Answer<std::uint64_t> get_concurrent_jobs(mf::MediaType media_type, StorePtr store) {
  return answer(store->get_concurrent_jobs(media_type));
}

// ---------------------------------------------------------------- plain setters

Answer<bool> set_retry_larger_outputs_enabled(bool enabled, StorePtr store) {
  return write_and_answer(store->table(), key(keys::retry_larger_outputs_enabled), enabled);
}
Answer<void> set_hardware_acceleration_enabled(bool enabled, StorePtr store) {
  return write_only(store->table(), key(keys::hardware_acceleration), enabled);
}
Answer<bool> set_show_main_window_on_startup_enabled(bool enabled, StorePtr store) {
  return write_and_answer(store->table(), key(keys::show_main_window_on_startup_enabled), enabled);
}
Answer<bool> set_require_option_to_show_dropzone(bool enabled, StorePtr store) {
  return write_and_answer(store->table(), key(keys::require_option_to_show_dropzone), enabled);
}
Answer<bool> set_enable_drop_directories(bool enabled, StorePtr store) {
  return write_and_answer(store->table(), key(keys::enable_drop_directories), enabled);
}
Answer<std::vector<mf::MediaType>> set_drop_directories_media_types(std::vector<mf::MediaType> media_types,
                                                                     StorePtr store) {
  return write_and_answer(store->table(), key(keys::drop_directories_media_types), std::move(media_types),
                          "store-set-drop-directories-media-types");
}
Answer<bool> set_enable_popover_auto_hide(bool enabled, StorePtr store) {
  return write_and_answer(store->table(), key(keys::enable_popover_auto_hide), enabled);
}
Answer<std::uint64_t> set_popover_auto_hide_timeout_ms(std::uint64_t timeout_ms, StorePtr store) {
  return write_and_answer(store->table(), key(keys::popover_auto_hide_timeout_ms), timeout_ms);
}
Answer<bool> set_watch_directories_show_popover_enabled(bool enabled, ServicePtr service) {
  return write_and_answer(service->storage().table(), key(keys::watch_directories_show_popover_enabled), enabled,
                          "store-set-watch-directories-show-popover-enabled");
}
Answer<bool> set_deeplink_compression_show_popover_enabled(bool enabled, ServicePtr service) {
  return write_and_answer(service->storage().table(), key(keys::deeplink_compression_show_popover_enabled), enabled,
                          "store-set-deeplink-compression-show-popover-enabled");
}
Answer<std::uint64_t> set_concurrent_jobs(mf::MediaType media_type, std::uint64_t concurrent_jobs, StorePtr store) {
  return write_and_answer(store->table(), concurrent_jobs_key(media_type), concurrent_jobs);
}
Answer<void> reset_output_file_counter(StorePtr store) {
  return write_only(store->table(), key(keys::output_file_counter), std::uint64_t{1});
}

// ---------------------------------------------------------------- structured values

Answer<RuntimeConfig> get_js_settings(StorePtr store) {
  Result<RuntimeConfig> read = co_await store->get_js_settings();
  if (!read) store->app().report_error("usersettings-get-js-settings-error", read.error());
  co_return read;
}

Answer<RuntimeConfig> set_js_settings(RuntimeConfig params, StorePtr store) {
  Result<void> done = params.validate();
  if (done) {
    done = co_await store->table().set(key(keys::js_settings), params);
    if (!done) done = std::unexpected(std::move(done).error().context("store-set-js-settings-serialization"));
  }
  if (!done) {
    store->app().report_error("usersettings-set-js-settings-error", done.error());
    co_return std::unexpected(std::move(done).error());
  }
  co_return params;
}

Answer<DropDirectoriesDepth> set_drop_directories_depth(DropDirectoriesDepth depth, StorePtr store) {
  return write_and_answer(store->table(), key(keys::drop_directories_depth), std::move(depth),
                          "store-set-drop-directories-depth");
}

Answer<MainWindowFileDropBehaviour> set_main_window_file_drop_behaviour(MainWindowFileDropBehaviour behaviour,
                                                                        StorePtr store) {
  return write_and_answer(store->table(), key(keys::main_window_file_drop_behaviour), behaviour);
}

// ---------------------------------------------------------------- analytics switch

Answer<bool> get_analytics_enabled(ServicePtr service) { return answer(service->storage().get_analytics_enabled()); }

Answer<void> set_analytics_enabled(bool enabled, ServicePtr service) {
  return write_only(service->storage().table(), key(keys::analytics_enabled), enabled);
}

// ---------------------------------------------------------------- banners

Answer<std::vector<std::string>> get_closed_banner_ids(StorePtr store) {
  // An unreadable list counts as empty here; closing a banner refuses it instead.
  auto read = co_await store->table().get<std::vector<std::string>>(key(keys::closed_banner_ids));
  std::set<std::string> ids;
  if (read && *read) ids.insert((*read)->begin(), (*read)->end());
  if (co_await store->get_notifications_suggestion_dismissed()) ids.emplace(kNotificationsSuggestionBanner);
  co_return std::vector<std::string>(ids.begin(), ids.end());
}

Answer<bool> set_banner_closed(std::string id, bool closed, StorePtr store) {
  const std::string trimmed(utils::trim_unicode_whitespace(id));
  if (trimmed.empty()) co_return fail("user-settings-set-banner-closed-empty-id");

  auto read = co_await store->table().get<std::vector<std::string>>(key(keys::closed_banner_ids));
  if (!read) co_return std::unexpected(std::move(read).error().context("user-settings-get-closed-banner-ids"));
  std::set<std::string> ids;
  if (*read) ids.insert((*read)->begin(), (*read)->end());
  if (closed)
    ids.insert(trimmed);
  else
    ids.erase(trimmed);

  // Written also when nothing changed.
  std::vector<std::string> list(ids.begin(), ids.end());
  Result<void> written = co_await store->table().set(key(keys::closed_banner_ids), std::move(list));
  if (!written) co_return std::unexpected(std::move(written).error().context("user-settings-set-closed-banner-ids"));

  if (trimmed == kNotificationsSuggestionBanner) {
    Result<void> synced = co_await store->set_notifications_suggestion_dismissed(closed);
    if (!synced)
      co_return std::unexpected(
          std::move(synced).error().context("user-settings-sync-notifications-suggestion-banner-closed"));
  }
  co_return closed;
}

Answer<bool> get_notifications_suggestion_dismissed(StorePtr store) {
  return answer(store->get_notifications_suggestion_dismissed());
}

Answer<bool> set_notifications_suggestion_dismissed(bool dismissed, StorePtr store) {
  Result<void> written = co_await store->set_notifications_suggestion_dismissed(dismissed);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return dismissed;
}

}  // namespace quenlo::features::usersettings::commands
