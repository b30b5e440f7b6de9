// The predefined extensions: start-up reconciliation of the stored remote
// states with the configured modules, the refresh of each module from the
// content host, and the loading of a module into a record.
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvane/config/models.hpp"
#include "features/ext/jsbridge/metadata.hpp"
#include "features/ext/jsbridge/variables.hpp"
#include "features/ext/storage/module_name.hpp"
#include "features/ext/storage/rows.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/ext/storage_js/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "service/remote_config/remote_config.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext::storage {
namespace {

namespace remote = service::remote_config;
using corvane::config::models::QuenloConfig;

// Both fallback reports of refresh_predefined carry this name; the config_url in their extra data
// tells the entries apart.
constexpr std::string_view kFallbackName = "cli_predefined_extension";
// Shared by the bulk read and the read by key in reconcile, so an unreadable state fails under the
// same text either way.
constexpr std::string_view kStateReadError = "cli-extensions-predefined-signature-state-deserialization-error";

// Downloads a module, checks it against its signature and loads it.
runtime::Task<Result<Extension>> fetch_and_load(Storage store, std::string url, std::string signature,
                                                std::string public_key_pem) {
  service::http::Options options;
  // The url is not moved here because the load below still needs it as the label that ends its
  // error messages.
  CO_TRY(remote::VerifiedText verified, co_await remote::fetch_verified_text(std::move(signature), url,
                                                                             std::move(public_key_pem), std::move(options)));
  co_return co_await store.load_module(std::move(verified.text), url, ExtensionKind::EmbeddedPredefined, std::nullopt);
}

// The version text read once: it does not change while the program runs.
const std::string& running_os_version() {
  static const std::string version = os_version();
  return version;
}

}  // namespace

// The tables come first because reconcile reads them. A required refresh is awaited, so its
// failure is init's failure; otherwise every configured module already has a state and a readable
// record, and the refresh can run behind the caller.
runtime::Task<Result<bool>> Storage::init() const {
  CO_TRY_VOID(co_await create_tables());
  CO_TRY(Reconciled reconciled, co_await reconcile());
  if (reconciled.refresh_required) co_return co_await refresh_predefined(std::move(reconciled.states));
  {
    // Counted before the spawn, so refresh_running is true from the moment the task exists and a
    // task that ends at once finds a count to lower. The lock is released before spawn is called.
    std::lock_guard lock(background_->mutex);
    ++background_->running;
  }
  // When spawn returns false the count is taken back here; otherwise refresh_running would stay
  // true with no task to lower it.
  if (!app_->spawn(refresh_in_background(*this, std::move(reconciled.states)))) {
    std::lock_guard lock(background_->mutex);
    --background_->running;
  }
  co_return reconciled.removed;
}

// Takes the store by value: the coroutine frame then owns a handle that shares background_, so the
// counter outlives the Storage that init was called on. The count is lowered after a failed
// refresh as well as after a successful one.
runtime::Task<void> Storage::refresh_in_background(Storage store, RemoteStates states) {
  ignore_error(co_await store.refresh_predefined(std::move(states)),
               "failures show as the fallback reports of the entries that fell back");
  std::lock_guard lock(store.background_->mutex);
  --store.background_->running;
}

runtime::Task<Result<Storage::Reconciled>> Storage::reconcile() const {
  std::shared_ptr<const QuenloConfig> config = app_->state().get<const QuenloConfig>();
  std::set<std::string> configured;
  for (const auto& entry : config->cli_extensions.predefined_extensions) configured.insert(entry.url);

  Reconciled out;
  CO_TRY(auto rows, co_await remote_states_.entries<Row<PredefinedExtensionRemoteState>>());
  // All rows are checked before the first removal, so one unreadable state ends the call with
  // nothing deleted.
  for (auto& [url, row] : rows)
    if (!row.value) co_return std::unexpected(std::move(row.value).error().context(std::string(kStateReadError)));
  // States of modules no longer configured: their extensions go.
  for (auto& [url, row] : rows) {
    if (configured.contains(url)) continue;
    out.refresh_required = true;
    // The extension goes before its state. If this step fails, the state is still there and the
    // next start tries again; remove accepts a record that is already gone.
    CO_TRY_VOID(co_await remove(row.value->extension_name));
    CO_TRY_VOID(co_await remote_states_.remove(url));
    out.removed = true;
  }
  for (const auto& entry : config->cli_extensions.predefined_extensions) {
    CO_TRY_CTX(std::optional<PredefinedExtensionRemoteState> stored,
               co_await remote_states_.get<PredefinedExtensionRemoteState>(entry.url), std::string(kStateReadError));
    if (!stored) {
      // The entry is left out of out.states, which refresh_predefined takes to mean that nothing
      // is stored for it.
      out.refresh_required = true;
      continue;
    }
    // Copied first, because the next line moves the state away and the name is still needed for
    // the lookup.
    const std::string name = stored->extension_name;
    out.states.insert_or_assign(entry.url, std::move(*stored));
    // An unreadable record counts like a missing one. The state stays in the map, but
    // refresh_predefined repeats this lookup and then asks without an ETag.
    Result<Extension> record = co_await get(name);
    ignore_error(record, "an entry without its record asks for a refresh");
    if (!record) out.refresh_required = true;
  }
  co_return out;
}

// Handles the entries one after another. A failed fetch or load is only reported when the entry
// still has a record to serve; without one it ends the whole refresh, and modules stored earlier
// in the loop stay stored. The result is true only when a module was written, not when just an
// ETag changed.
runtime::Task<Result<bool>> Storage::refresh_predefined(RemoteStates states) const {
  std::shared_ptr<const QuenloConfig> config = app_->state().get<const QuenloConfig>();
  bool stored_any = false;
  for (const auto& entry : config->cli_extensions.predefined_extensions) {
    std::optional<PredefinedExtensionRemoteState> state;
    if (auto it = states.find(entry.url); it != states.end()) state = it->second;
    bool exists = false;
    if (state) {
      Result<Extension> record = co_await get(state->extension_name);
      ignore_error(record, "only whether the record is there counts");
      exists = record.has_value();
    }

    // The ETag is sent only while the record it belongs to is there.
    std::optional<std::string> etag = exists ? state->etag : std::nullopt;
    service::http::Options options;
    Result<remote::SignatureFetch> fetched =
        co_await remote::fetch_with_etag(entry.signature_url, std::move(etag), std::move(options));
    if (!fetched) {
      if (!exists) co_return std::unexpected(std::move(fetched).error());
      nlohmann::json extra = {{"config_url", entry.url}, {"signature_url", entry.signature_url}};
      remote::report_refresh_fallback(*app_, kFallbackName, std::move(fetched).error(), std::move(extra));
      continue;
    }
    auto* served = std::get_if<remote::FetchedSignature>(&*fetched);
    // No signature in the answer means the one already stored still holds, so the entry is left as
    // it is.
    if (served == nullptr) {
      // Asked without an ETag, a 304 leaves nothing to serve this module from.
      if (!exists)
        co_return fail("cli-extensions-predefined-not-modified-without-record signature_url=" + entry.signature_url);
      continue;
    }

    // The same signature means the same module, so it is not downloaded; only the ETag is renewed.
    // With signature S and ETag A stored, an answer of S with ETag B saves S and B, and the next
    // refresh sends B.
    if (state && exists && state->signature == served->signature) {
      PredefinedExtensionRemoteState current{state->signature, state->extension_name, served->etag};
      CO_TRY_VOID(co_await PredefinedExtensionRemoteState::save(remote_states_, entry.url, std::move(current)));
      continue;
    }

    // The signature is passed as a copy because the fallback report and the accepted state below
    // use it again.
    Result<Extension> loaded =
        co_await fetch_and_load(*this, entry.url, served->signature, config->remote_configs_signing_public_key);
    if (!loaded) {
      if (!exists) co_return std::unexpected(std::move(loaded).error());
      nlohmann::json extra = {{"config_url", entry.url}, {"signature", served->signature}};
      remote::report_refresh_fallback(*app_, kFallbackName, std::move(loaded).error(), std::move(extra));
      continue;
    }

    const std::string name = loaded->name;
    // Records are keyed by the name the module declares. If it was stored as "a" and now calls
    // itself "b", the upsert would add "b" and leave "a" behind, so "a" is removed first.
    if (state && state->extension_name != name) CO_TRY_VOID(co_await remove(state->extension_name));
    CO_TRY_VOID(co_await upsert(std::move(*loaded)));
    PredefinedExtensionRemoteState accepted{served->signature, name, served->etag};
    // Saved last, so a failed upsert leaves no state claiming the new signature.
    CO_TRY_VOID(co_await PredefinedExtensionRemoteState::save(remote_states_, entry.url, std::move(accepted)));
    stored_any = true;
  }
  co_return stored_any;
}

// Runs the module in an engine of its own, reads its metadata and variables from it, and builds
// the record from those values and the code. Nothing is written to the extensions table;
// refresh_predefined does that with upsert. The label only appears in error texts.
runtime::Task<Result<Extension>> Storage::load_module(std::string code, std::string label, ExtensionKind kind,
                                                      std::optional<ImportSource> import_source,
                                                      std::shared_ptr<corvane::js::Watchdog> watchdog) const {
  std::shared_ptr<const QuenloConfig> config = app_->state().get<const QuenloConfig>();
  const usersettings::storage::Storage& settings = *stores_.user_settings;
  jsbridge::JsExtensionParams params;
  // The name is computed from the code, so this must come before the code is moved into the record
  // at the end.
  params.name = module_name(code);
  params.user_settings.hardwareAccelerationEnabled = co_await settings.get(usersettings::settings::hardware_acceleration);
  params.user_settings.debugModeEnabled = co_await settings.get(usersettings::settings::jobs_debug_mode_enabled);
  params.user_settings.retryLargerOutputsEnabled = co_await settings.get(usersettings::settings::retry_larger_outputs_enabled);
  params.environment.osVersion = running_os_version();
  params.environment.temporaryDirectory = std::nullopt;
  params.environment.jobIterationIndex = 0;
  CO_TRY_CTX(params.platform_tools, co_await stores_.js->get_platform_tools_config(), "ext-storage-init");
  // The configuration's limits, not the user's memory settings.
  const auto& limits = config->js.settings;
  params.limits = {limits.default_memory_limit, limits.default_max_stack_size, limits.default_gc_threshold};
  params.app = app_;
  // A copy, because the record takes the original text once the engine has accepted it.
  params.code = code;
  params.watchdog = std::move(watchdog);

  CO_TRY_CTX(std::shared_ptr<jsbridge::JsExtension> instance, co_await jsbridge::JsExtension::create(std::move(params)),
             "cli-extensions-init-error " + label);
  CO_TRY_CTX(jsbridge::models::Metadata metadata, co_await jsbridge::metadata::get_metadata(instance),
             "cli-extensions-store-extension-metadata-error " + label);
  // The declared name becomes the record's key in the table, so a refused name stops the load
  // before the variables are read.
  CO_TRY_VOID_CTX(jsbridge::metadata::validate_extension_name(metadata.name), "cli-extensions-store-extension-name-error");
  CO_TRY_CTX(VariableSpecs variables, co_await jsbridge::variables::get_variables(instance),
             "cli-extensions-store-extension-variables-error " + label);
  // Gives up this function's hold on the engine; what the record needs has been copied out by now.
  instance.reset();

  Extension record;
  record.kind = kind;
  record.supportedMediaType = metadata.supportedMediaType;
  record.version = metadata.version;
  record.name = std::move(metadata.name);
  record.description = std::move(metadata.description);
  record.url = std::move(metadata.url);
  record.importSource = import_source;
  record.codeJs = std::move(code);
  record.variables = std::move(variables);
  co_return record;
}

}  // namespace quenlo::features::ext::storage
