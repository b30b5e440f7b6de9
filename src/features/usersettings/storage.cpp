/*
 * Reads and writes the rows of the user-settings table and makes sure an API secret is stored in
 * it. A Storage is a handle on one constant State built by create. Its methods pass the shared
 * pointer, or copies of what they need from the state, to coroutines that take their arguments by
 * value, so a running task does not depend on the handle it came from. Plain reads turn failures
 * into the setting's default, while init, the raw reads, the writes and the runtime limits return
 * them.
 */
#include "features/usersettings/storage.hpp"

#include <array>
#include <utility>

#include "corvane/config/models.hpp"
#include "corvane/js/runtime.hpp"
#include "features/analytics/client/redacted_secrets.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/kv_store/kv_store.hpp"
#include "shell/app.hpp"
#include "utils/random.hpp"

namespace quenlo::features::usersettings {

namespace {

using quenlo::service::kv_store::KvStore;
using corvane::js::runtime::RuntimeConfig;

// Indexed by the numeric value of the media type, so the order here must follow the enumeration.
// The texts are part of stored keys: changing one leaves the rows saved under the old key unread.
constexpr std::array<std::string_view, 4> kMediaTypeKeyNames{"MediaType::Video", "MediaType::Image", "MediaType::Gif",
                                                             "MediaType::Pdf"};

// The API secret never leaves the process inside an analytics body: it is
// registered as soon as it is read or created, before anything can report it.
void keep_out_of_analytics(const shell::App* app, const std::string& secret) {
  if (auto secrets = app->state().try_get<analytics::client::RedactedSecrets>()) secrets->add(secret);
}

runtime::Task<Result<void>> write_secret(const shell::App* app, KvStore table, std::string secret) {
  // Must come before the move below, which empties the string. The secret is therefore registered
  // even when the write then fails.
  keep_out_of_analytics(app, secret);
  EmbeddedWebserverApiSecretParams params{std::move(secret)};
  CO_TRY_VOID_CTX(co_await table.set(std::string(settings::embedded_webserver_api_secret.key), std::move(params)),
                  "store-set-embedded-webserver-api-secret");
  co_return Result<void>{};
}

runtime::Task<Result<void>> create_table(KvStore table) {
  CO_TRY_VOID_CTX(co_await table.init_table(), "user-settings-store-init-table");
  co_return Result<void>{};
}

// Creates the table first, since the lookup needs it, then ends in one of three ways: a readable
// secret is registered and kept, an unreadable row is kept, and a missing row gets a new secret.
// Only the last answers true, so a second run on the same table answers false.
runtime::Task<Result<bool>> init_store(const shell::App* app, KvStore table) {
  const std::string key(settings::embedded_webserver_api_secret.key);
  CO_TRY_VOID(co_await create_table(table));
  Result<std::optional<EmbeddedWebserverApiSecretParams>> stored =
      co_await table.get<EmbeddedWebserverApiSecretParams>(key);
  if (stored && *stored) {
    keep_out_of_analytics(app, (*stored)->secret);
    co_return false;
  }
  // A row that does not read is left as it is, as a present one always was.
  if (!stored) {
    // A failed read does not tell whether the row exists, and writing blindly could replace a
    // secret that clients already use. If this check fails too, init returns the error and writes
    // nothing.
    CO_TRY(bool present, co_await table.has(key));
    if (present) co_return false;
  }
  CO_TRY_VOID(co_await write_secret(app, table, generate_embedded_webserver_api_secret()));
  co_return true;
}

// The stored value replaces the defaults as a whole; the two are not merged field by field. Unlike
// read_or, a failed read is returned, so a damaged row is not mistaken for an unset one.
runtime::Task<Result<RuntimeConfig>> read_js_settings(KvStore table, RuntimeConfig defaults) {
  CO_TRY_CTX(std::optional<RuntimeConfig> stored,
             co_await table.get<RuntimeConfig>(std::string(settings::js_settings.key)),
             "store-get-js-settings-deserialization");
  co_return stored.value_or(defaults);
}

// Takes the store by value so that the coroutine keeps the state alive across its three reads.
// They are separate reads, so a write made between them can show in one field and not in another.
runtime::Task<EmbeddedWebserverSettings> read_webserver_settings(storage::Storage store) {
  EmbeddedWebserverSettings server;
  server.httpApiEnabled = co_await store.get(settings::embedded_webserver_http_api_enabled);
  server.mcpEnabled = co_await store.get(settings::embedded_webserver_mcp_enabled);
  server.port = co_await store.get(settings::embedded_webserver_port);
  co_return server;
}

}  // namespace

std::string_view media_type_key_name(mf::MediaType type) {
  // The bounds-checked at throws std::out_of_range for a value past the fourth type instead of
  // building a key from stray memory.
  return kMediaTypeKeyNames.at(static_cast<std::size_t>(type));
}

std::string generate_embedded_webserver_api_secret() { return utils::random::prefixed_random_id("quenlo", 32); }

namespace storage {

// Shared by the copies of a Storage and by their tasks, and constant once built, so it needs no
// lock of its own. The app is a plain pointer that is not owned: it must outlive them all.
struct Storage::State {
  const shell::App* app;
  KvStore table;
  RuntimeConfig js_defaults;
};

Storage::Storage(std::shared_ptr<const State> state) : state_(std::move(state)) {}

Result<Storage> Storage::create(const shell::App& app, const quenlo::service::kv_store::KvDatabase& db,
                                const corvane::config::models::QuenloConfig& config) {
  KvStore table = TRY_CTX(db.table(config.store.user_settings_table_name), "store-init-user-settings");
  const auto& js = config.js.settings;
  // The three limits are given by position and must follow the field order of RuntimeConfig. They
  // are copied here, so a later change to the configuration object does not reach this store.
  return Storage(std::make_shared<const State>(
      State{&app, std::move(table),
            RuntimeConfig{js.default_memory_limit, js.default_max_stack_size, js.default_gc_threshold}}));
}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

// The reference points into the shared state, so it stays valid only while some copy of the handle
// or a task holds that state.
const KvStore& Storage::table() const { return state_->table; }
const shell::App& Storage::app() const { return *state_->app; }

runtime::Task<Result<bool>> Storage::init() const { return init_store(state_->app, state_->table); }

runtime::Task<Result<void>> Storage::init_table() const { return create_table(state_->table); }

runtime::Task<Result<void>> Storage::set_embedded_webserver_api_secret(std::string secret) const {
  return write_secret(state_->app, state_->table, std::move(secret));
}

runtime::Task<EmbeddedWebserverSettings> Storage::get_embedded_webserver_settings() const {
  return read_webserver_settings(*this);
}

runtime::Task<Result<RuntimeConfig>> Storage::get_js_settings() const {
  return read_js_settings(state_->table, state_->js_defaults);
}

template <class T>
runtime::Task<T> Storage::read_or(StatePtr state, std::string key, T fallback) {
  Result<std::optional<T>> read = co_await state->table.get<T>(std::move(key));
  // Tests that the read succeeded and that a row was found, not the value itself. With
  // analytics_enabled, whose default is true, a stored false is returned as false; only a missing
  // or unreadable row gives true.
  if (read && *read) co_return std::move(**read);
  co_return fallback;
}

template <class T>
runtime::Task<Result<std::optional<T>>> Storage::read_row(StatePtr state, std::string key) {
  co_return co_await state->table.get<T>(std::move(key));
}

template <class T>
runtime::Task<Result<void>> Storage::write(StatePtr state, std::string key, T value) {
  co_return co_await state->table.set(std::move(key), std::move(value));
}

// The value types of the settings table.
#define QUENLO_SETTING_TYPE(T)                                                                           \
  template runtime::Task<T> Storage::read_or<T>(StatePtr, std::string, T);                               \
  template runtime::Task<Result<std::optional<T>>> Storage::read_row<T>(StatePtr, std::string); \
  template runtime::Task<Result<void>> Storage::write<T>(StatePtr, std::string, T);
// The templates are defined in this file, so callers can link only against the types listed here.
// A setting with a new value type needs its own line; one that reuses a listed type needs none.
QUENLO_SETTING_TYPE(bool)
QUENLO_SETTING_TYPE(std::uint64_t)
QUENLO_SETTING_TYPE(settings::Text)
QUENLO_SETTING_TYPE(settings::Texts)
QUENLO_SETTING_TYPE(settings::MediaTypes)
QUENLO_SETTING_TYPE(MainWindowFileDropBehaviour)
QUENLO_SETTING_TYPE(DropDirectoriesDepth)
QUENLO_SETTING_TYPE(EmbeddedWebserverPortParams)
QUENLO_SETTING_TYPE(EmbeddedWebserverApiSecretParams)
QUENLO_SETTING_TYPE(RuntimeConfig)
#undef QUENLO_SETTING_TYPE

}  // namespace storage
}  // namespace quenlo::features::usersettings
