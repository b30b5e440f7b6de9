#include "features/usersettings/storage.hpp"

#include <array>
#include <utility>

#include "corvane/config/models.hpp"
#include "features/analytics/redacted_secrets.hpp"
#include "shell/app.hpp"
#include "utils/random.hpp"

namespace quenlo::features::usersettings {

namespace {

using quenlo::service::kv_store::KvStore;
using ManifestStore = remote_config_manifest::storage::Storage;

constexpr std::array<std::string_view, 4> kMediaTypeKeyNames{"MediaType::Video", "MediaType::Image", "MediaType::Gif",
                                                             "MediaType::Pdf"};

const std::vector<mf::MediaType> kAllMediaTypes{mf::MediaType::Video, mf::MediaType::Image, mf::MediaType::Gif,
                                                mf::MediaType::Pdf};

// The common rule of the getters: the stored value, else the fallback; a
// missing row, a failed read and a value of another form are alike.
template <class T>
runtime::Task<T> read_or(KvStore table, std::string key, T fallback) {
  Result<std::optional<T>> read = co_await table.get<T>(std::move(key));
  if (read && *read) co_return std::move(**read);
  co_return fallback;
}

template <class T>
runtime::Task<std::optional<T>> read_optional(KvStore table, std::string key) {
  Result<std::optional<T>> read = co_await table.get<T>(std::move(key));
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

template <class T>
runtime::Task<Result<void>> write(KvStore table, std::string key, T value) {
  co_return co_await table.set(std::move(key), std::move(value));
}

// The API secret never leaves the process inside an analytics body: it is
// registered as soon as it is read or created, before anything can report it.
void keep_out_of_analytics(const shell::App* app, const std::string& secret) {
  if (auto secrets = app->state().try_get<analytics::client::RedactedSecrets>()) secrets->add(secret);
}

runtime::Task<Result<void>> write_secret(const shell::App* app, KvStore table, std::string secret) {
  keep_out_of_analytics(app, secret);
  EmbeddedWebserverApiSecretParams params{std::move(secret)};
  Result<void> written = co_await table.set(std::string(keys::embedded_webserver_api_secret), std::move(params));
  co_return with_context(std::move(written), "store-set-embedded-webserver-api-secret");
}

runtime::Task<Result<void>> create_table(KvStore table) {
  Result<void> created = co_await table.init_table();
  co_return with_context(std::move(created), "user-settings-store-init-table");
}

runtime::Task<Result<bool>> init_store(const shell::App* app, KvStore table) {
  CO_TRY_VOID(co_await create_table(table));
  Result<std::optional<EmbeddedWebserverApiSecretParams>> stored =
      co_await table.get<EmbeddedWebserverApiSecretParams>(std::string(keys::embedded_webserver_api_secret));
  if (stored && *stored) {
    keep_out_of_analytics(app, (*stored)->secret);
    co_return false;
  }
  // A row that does not read is left as it is, as a present one always was.
  if (!stored) {
    CO_TRY(bool present, co_await table.has(std::string(keys::embedded_webserver_api_secret)));
    if (present) co_return false;
  }
  CO_TRY_VOID(co_await write_secret(app, table, generate_embedded_webserver_api_secret()));
  co_return true;
}

runtime::Task<Result<corvane::js::runtime::RuntimeConfig>> read_js_settings(
    KvStore table, corvane::js::runtime::RuntimeConfig defaults) {
  using corvane::js::runtime::RuntimeConfig;
  Result<std::optional<RuntimeConfig>> read = co_await table.get<RuntimeConfig>(std::string(keys::js_settings));
  if (!read) co_return std::unexpected(std::move(read).error().context("store-get-js-settings-deserialization"));
  if (!*read) co_return defaults;
  co_return **read;
}

runtime::Task<std::uint64_t> default_concurrent_jobs(const shell::App* app, ManifestStore manifest,
                                                     mf::MediaType type) {
  auto section = co_await manifest.get_media_type_default_concurrent_jobs();
  if (!section) {
    app->report_error("user-settings-get-default-concurrent-jobs-error", section.error());
    co_return 1;
  }
  switch (type) {
    case mf::MediaType::Video: co_return section->video;
    case mf::MediaType::Image: co_return section->image;
    case mf::MediaType::Gif: co_return section->gif;
    case mf::MediaType::Pdf: co_return section->pdf;
  }
  co_return 1;
}

runtime::Task<std::uint64_t> concurrent_jobs(const shell::App* app, KvStore table, ManifestStore manifest,
                                             mf::MediaType type) {
  auto read = co_await table.get<std::uint64_t>(concurrent_jobs_key(type));
  if (read && *read) co_return **read;
  if (!read) app->report_error("user-settings-get-concurrent-jobs-error", read.error());
  co_return co_await default_concurrent_jobs(app, std::move(manifest), type);
}

runtime::Task<std::optional<std::map<std::string, mf::MediaType>>> extension_media_types(ManifestStore manifest) {
  auto mapping = co_await manifest.get_media_types_mapping();
  if (!mapping) co_return std::nullopt;
  co_return std::move(*mapping);
}

runtime::Task<EmbeddedWebserverSettings> read_webserver_settings(KvStore table) {
  EmbeddedWebserverSettings settings;
  settings.httpApiEnabled = co_await read_or<bool>(table, std::string(keys::embedded_webserver_http_api_enabled), false);
  settings.mcpEnabled = co_await read_or<bool>(table, std::string(keys::embedded_webserver_mcp_enabled), false);
  EmbeddedWebserverPortParams random = embedded_webserver_port::RandomOnAppStart{};
  settings.port = co_await read_or<EmbeddedWebserverPortParams>(table, std::string(keys::embedded_webserver_port),
                                                                std::move(random));
  co_return settings;
}

}  // namespace

std::string_view media_type_key_name(mf::MediaType type) {
  return kMediaTypeKeyNames.at(static_cast<std::size_t>(type));
}

std::string preferred_extension_key(mf::MediaType type) {
  return std::string(keys::preferred_extension_prefix) + "_" + std::string(media_type_key_name(type));
}

std::string concurrent_jobs_key(mf::MediaType type) {
  return std::string(keys::media_type_concurrent_jobs_prefix) + "_" + std::string(media_type_key_name(type));
}

std::string generate_embedded_webserver_api_secret() { return utils::random::prefixed_random_id("quenlo", 32); }

namespace storage {

Storage::Storage(const shell::App& app, KvStore table, RuntimeConfig js_defaults, ManifestStore manifest)
    : app_(&app), table_(std::move(table)), js_defaults_(js_defaults), manifest_(std::move(manifest)) {}

Result<Storage> Storage::create(const shell::App& app, const quenlo::service::kv_store::KvDatabase& db,
                                const corvane::config::models::QuenloConfig& config, ManifestStore manifest) {
  KvStore table = TRY_CTX(db.table(config.store.user_settings_table_name), "store-init-user-settings");
  const auto& js = config.js.settings;
  return Storage(app, std::move(table),
                 RuntimeConfig{js.default_memory_limit, js.default_max_stack_size, js.default_gc_threshold},
                 std::move(manifest));
}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

runtime::Task<Result<bool>> Storage::init() const { return init_store(app_, table_); }

runtime::Task<Result<void>> Storage::init_table() const { return create_table(table_); }

runtime::Task<Result<void>> Storage::set_embedded_webserver_api_secret(std::string secret) const {
  return write_secret(app_, table_, std::move(secret));
}

#define QUENLO_FLAG_GETTER(name, key, fallback) \
  runtime::Task<bool> Storage::name() const { return read_or<bool>(table_, std::string(keys::key), fallback); }
QUENLO_FLAG_GETTER(get_analytics_enabled, analytics_enabled, true)
QUENLO_FLAG_GETTER(get_hardware_acceleration, hardware_acceleration, false)
QUENLO_FLAG_GETTER(get_retry_larger_outputs_enabled, retry_larger_outputs_enabled, true)
QUENLO_FLAG_GETTER(get_jobs_debug_mode_enabled, jobs_debug_mode_enabled, false)
QUENLO_FLAG_GETTER(get_enable_copy_fs_metadata, enable_copy_fs_metadata, false)
QUENLO_FLAG_GETTER(get_show_main_window_on_startup_enabled, show_main_window_on_startup_enabled, true)
QUENLO_FLAG_GETTER(get_main_window_always_on_top_enabled, main_window_always_on_top_enabled, false)
QUENLO_FLAG_GETTER(get_notifications_suggestion_dismissed, notifications_suggestion_dismissed, false)
QUENLO_FLAG_GETTER(get_output_files_to_clipboard_on_complete_enabled, output_files_to_clipboard_on_complete_enabled,
                   false)
QUENLO_FLAG_GETTER(get_clipboard_auto_compression_enabled, clipboard_auto_compression_enabled, false)
QUENLO_FLAG_GETTER(get_clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled,
                   clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled, false)
QUENLO_FLAG_GETTER(get_clipboard_auto_compression_show_popover_enabled,
                   clipboard_auto_compression_show_popover_enabled, false)
QUENLO_FLAG_GETTER(get_deeplink_compression_show_popover_enabled, deeplink_compression_show_popover_enabled, false)
QUENLO_FLAG_GETTER(get_embedded_webserver_http_api_show_popover_enabled,
                   embedded_webserver_http_api_show_popover_enabled, false)
QUENLO_FLAG_GETTER(get_embedded_webserver_mcp_show_popover_enabled, embedded_webserver_mcp_show_popover_enabled,
                   false)
QUENLO_FLAG_GETTER(get_require_option_to_show_dropzone, require_option_to_show_dropzone, false)
QUENLO_FLAG_GETTER(get_enable_drop_directories, enable_drop_directories, true)
QUENLO_FLAG_GETTER(get_enable_watch_directories, enable_watch_directories, false)
QUENLO_FLAG_GETTER(get_watch_directories_show_popover_enabled, watch_directories_show_popover_enabled, false)
QUENLO_FLAG_GETTER(get_enable_popover_auto_hide, enable_popover_auto_hide, true)
#undef QUENLO_FLAG_GETTER

runtime::Task<std::uint64_t> Storage::get_concurrent_jobs(mf::MediaType type) const {
  return concurrent_jobs(app_, table_, manifest_, type);
}

runtime::Task<std::uint64_t> Storage::get_default_concurrent_jobs(mf::MediaType type) const {
  return default_concurrent_jobs(app_, manifest_, type);
}

runtime::Task<std::optional<std::string>> Storage::get_preferred_extension(mf::MediaType type) const {
  return read_optional<std::string>(table_, preferred_extension_key(type));
}

runtime::Task<std::uint64_t> Storage::get_output_file_counter() const {
  return read_or<std::uint64_t>(table_, std::string(keys::output_file_counter), 1);
}

runtime::Task<std::uint64_t> Storage::get_popover_auto_hide_timeout_ms() const {
  return read_or<std::uint64_t>(table_, std::string(keys::popover_auto_hide_timeout_ms), 5000);
}

runtime::Task<std::vector<mf::MediaType>> Storage::get_clipboard_auto_compression_media_types() const {
  return read_or(table_, std::string(keys::clipboard_auto_compression_media_types), kAllMediaTypes);
}

runtime::Task<std::vector<mf::MediaType>> Storage::get_drop_directories_media_types() const {
  return read_or(table_, std::string(keys::drop_directories_media_types), kAllMediaTypes);
}

runtime::Task<std::vector<std::string>> Storage::get_watch_directories() const {
  return read_or(table_, std::string(keys::watch_directories), std::vector<std::string>());
}

runtime::Task<MainWindowFileDropBehaviour> Storage::get_main_window_file_drop_behaviour() const {
  return read_or(table_, std::string(keys::main_window_file_drop_behaviour), MainWindowFileDropBehaviour::Add);
}

runtime::Task<DropDirectoriesDepth> Storage::get_drop_directories_depth() const {
  DropDirectoriesDepth one = drop_directories_depth::Limited{1};
  return read_or(table_, std::string(keys::drop_directories_depth), std::move(one));
}

runtime::Task<EmbeddedWebserverSettings> Storage::get_embedded_webserver_settings() const {
  return read_webserver_settings(table_);
}

runtime::Task<Result<RuntimeConfig>> Storage::get_js_settings() const { return read_js_settings(table_, js_defaults_); }

runtime::Task<std::optional<std::string>> Storage::get_selected_locale() const {
  return read_optional<std::string>(table_, std::string(keys::selected_locale));
}

runtime::Task<std::optional<std::map<std::string, mf::MediaType>>> Storage::get_extension_media_types() const {
  return extension_media_types(manifest_);
}

runtime::Task<Result<void>> Storage::set_output_file_counter(std::uint64_t value) const {
  return write(table_, std::string(keys::output_file_counter), value);
}
runtime::Task<Result<void>> Storage::set_selected_locale(std::string locale) const {
  return write(table_, std::string(keys::selected_locale), std::move(locale));
}
runtime::Task<Result<void>> Storage::set_selected_locale_manually_set(bool value) const {
  return write(table_, std::string(keys::selected_locale_manually_set), value);
}
runtime::Task<Result<void>> Storage::set_enable_popover_auto_show(bool value) const {
  return write(table_, std::string(keys::enable_popover_auto_show), value);
}
runtime::Task<Result<void>> Storage::set_notifications_suggestion_dismissed(bool value) const {
  return write(table_, std::string(keys::notifications_suggestion_dismissed), value);
}
runtime::Task<Result<void>> Storage::set_clipboard_auto_compression_enabled(bool value) const {
  return write(table_, std::string(keys::clipboard_auto_compression_enabled), value);
}

}  // namespace storage
}  // namespace quenlo::features::usersettings
