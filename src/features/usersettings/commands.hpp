#pragma once
// IPC command bodies of the user settings that act on the settings table
// alone: plain getters and setters, the structured values, the analytics
// switch and the banners. Each getter answers the store's value (never a
// failure of its own); each setter writes one key and answers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/js/runtime.hpp"
#include "error/error.hpp"
#include "features/mf/types/media.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/storage.hpp"
#include "features/usersettings/types.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::usersettings::commands {

using StorePtr = std::shared_ptr<storage::Storage>;
using ServicePtr = std::shared_ptr<service::Service>;
using ManifestPtr = std::shared_ptr<remote_config_manifest::storage::Storage>;
using corvane::js::runtime::RuntimeConfig;
template <class T>
using Answer = runtime::Task<Result<T>>;

// ---- plain getters
Answer<bool> get_retry_larger_outputs_enabled(StorePtr store);
Answer<bool> get_hardware_acceleration_enabled(StorePtr store);
Answer<bool> get_show_main_window_on_startup_enabled(StorePtr store);
Answer<bool> get_require_option_to_show_dropzone(StorePtr store);
Answer<bool> get_enable_drop_directories(StorePtr store);
Answer<DropDirectoriesDepth> get_drop_directories_depth(StorePtr store);
Answer<std::vector<mf::MediaType>> get_drop_directories_media_types(StorePtr store);
Answer<MainWindowFileDropBehaviour> get_main_window_file_drop_behaviour(StorePtr store);
Answer<bool> get_enable_popover_auto_hide(StorePtr store);
Answer<std::uint64_t> get_popover_auto_hide_timeout_ms(StorePtr store);
Answer<bool> get_deeplink_compression_show_popover_enabled(ServicePtr service);
// Unset or unreadable: true.
Answer<bool> get_popover_auto_show_enabled(ServicePtr service);
// Unset or unreadable: all four; a stored empty list stays empty.
Answer<std::vector<mf::MediaType>> get_clipboard_auto_compression_media_types(StorePtr store);
Answer<bool> get_clipboard_auto_compression_show_popover_enabled(ServicePtr service);
Answer<bool> get_jobs_debug_mode(ServicePtr service);
// The stored count, else the manifest's default (see concurrent_jobs.hpp).
Answer<std::uint64_t> get_concurrent_jobs(mf::MediaType media_type, StorePtr store, ManifestPtr manifest);

// ---- plain setters: each answers what it wrote, except where noted
Answer<bool> set_retry_larger_outputs_enabled(bool enabled, StorePtr store);
// Answers null.
Answer<void> set_hardware_acceleration_enabled(bool enabled, StorePtr store);
Answer<bool> set_show_main_window_on_startup_enabled(bool enabled, StorePtr store);
Answer<bool> set_require_option_to_show_dropzone(bool enabled, StorePtr store);
Answer<bool> set_enable_drop_directories(bool enabled, StorePtr store);
// A failed write: "store-set-drop-directories-media-types".
Answer<std::vector<mf::MediaType>> set_drop_directories_media_types(std::vector<mf::MediaType> media_types,
                                                                     StorePtr store);
Answer<bool> set_enable_popover_auto_hide(bool enabled, StorePtr store);
Answer<std::uint64_t> set_popover_auto_hide_timeout_ms(std::uint64_t timeout_ms, StorePtr store);
// A failed write: "store-set-watch-directories-show-popover-enabled".
Answer<bool> set_watch_directories_show_popover_enabled(bool enabled, ServicePtr service);
// The given types in the order of the four, repeats dropped, written even
// when unchanged; a failed write: "store-set-clipboard-auto-compression-media-types".
Answer<std::vector<mf::MediaType>> set_clipboard_auto_compression_media_types(std::vector<mf::MediaType> media_types,
                                                                               StorePtr store);
// Answers what it was given; a failed write is the store's error as it is.
Answer<bool> set_clipboard_auto_compression_show_popover_enabled(bool enabled, ServicePtr service);
// Written on every call; "usersettings-jobs-debug-mode-changed" carries the
// new flag only when it changed. Answers null.
Answer<void> set_jobs_debug_mode(bool enabled, ServicePtr service);
// A failed write: "store-set-deeplink-compression-show-popover-enabled".
Answer<bool> set_deeplink_compression_show_popover_enabled(bool enabled, ServicePtr service);
// No minimum, no maximum: 0 is stored as 0.
Answer<std::uint64_t> set_concurrent_jobs(mf::MediaType media_type, std::uint64_t concurrent_jobs, StorePtr store);
// Writes 1; answers null.
Answer<void> reset_output_file_counter(StorePtr store);

// ---- structured values
// A stored value that does not read is reported ("usersettings-get-js-settings-error") and rejected.
Answer<RuntimeConfig> get_js_settings(StorePtr store);
// The minimums first, then the write; a failure of either is reported
// ("usersettings-set-js-settings-error") and rejected.
Answer<RuntimeConfig> set_js_settings(RuntimeConfig params, StorePtr store);
// A failed write: "store-set-drop-directories-depth".
Answer<DropDirectoriesDepth> set_drop_directories_depth(DropDirectoriesDepth depth, StorePtr store);
Answer<MainWindowFileDropBehaviour> set_main_window_file_drop_behaviour(MainWindowFileDropBehaviour behaviour,
                                                                        StorePtr store);

// ---- analytics switch
Answer<bool> get_analytics_enabled(ServicePtr service);
// Answers null; a failed write is the store's "kv-store-set".
Answer<void> set_analytics_enabled(bool enabled, ServicePtr service);

// ---- banners
// The closed banners' ids, sorted byte-wise; "notifications-suggestion" while its flag is set.
Answer<std::vector<std::string>> get_closed_banner_ids(StorePtr store);
// Closes or reopens the banner with the trimmed id and answers `closed`.
Answer<bool> set_banner_closed(std::string id, bool closed, StorePtr store);
Answer<bool> get_notifications_suggestion_dismissed(StorePtr store);
Answer<bool> set_notifications_suggestion_dismissed(bool dismissed, StorePtr store);

}  // namespace quenlo::features::usersettings::commands
