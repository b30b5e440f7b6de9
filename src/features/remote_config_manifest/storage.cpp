/*
 * Keeps one signed manifest available to the program and tells listeners which groups of its
 * sections moved. init() decides between two paths: a stored manifest that decodes is used at once
 * while refresh() runs in the background, otherwise start-up waits for fetch_and_store(). Reads
 * pass through decoded(), which takes the text from the table and reuses the last decoded object
 * while that text is unchanged; the section getters then copy out what they need. Copies of a
 * Storage share the refresh flag and the decoded manifest through shared pointers, each guarded by
 * its own mutex.
 */
#include "features/remote_config_manifest/storage.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "corvane/config/models.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace quenlo::features::remote_config_manifest::storage {
namespace {

using corvane::config_change::ChangeKind;

// What the refresh compares before and after a new manifest; each is absent
// when it could not be read.
struct Snapshots {
  // Holds this platform's entry only. A readable manifest without such an entry leaves it absent,
  // just like one that did not read.
  std::optional<std::vector<ExecutableDependency>> executables;
  // Four preset groups and presets_options travel together, so a difference in one of the five
  // counts as a single presets change.
  std::optional<std::array<nlohmann::json, 5>> presets;
  std::optional<std::map<std::string, mf::MediaType>> media_types_mapping;
};

// With a readable manifest, presets and media_types_mapping are set even when they are empty; only
// executables can still be absent.
Snapshots snapshots_of(const Result<RemoteConfigManifest>& manifest) {
  Snapshots s;
  ignore_error(manifest, "a manifest that does not read has nothing to compare");
  if (!manifest) return s;
  if (auto it = manifest->dependencies_sideloaded.find(std::string(kPlatformKey));
      it != manifest->dependencies_sideloaded.end())
    s.executables = it->second.executables;
  const auto& p = manifest->predefined_presets;
  s.presets = std::array<nlohmann::json, 5>{p.video, p.image, p.gif, p.pdf, manifest->presets_options};
  s.media_types_mapping = manifest->media_types_mapping;
  return s;
}

// A group changed when the new value is there and the old one was not, or differs.
template <class T>
bool changed(const std::optional<T>& before, const std::optional<T>& after) {
  // A value that disappears is not announced: present before and absent after gives false, while
  // absent before and present after gives true even for an empty list.
  if (!after) return false;
  return !before || *before != *after;
}

}  // namespace

// Turns 95.0 into "95", 0.5 into "0.5" and 1e21 into a 1 followed by 21 zeros.
std::string threshold_text(double value) {
  // Fixed notation: the shortest digits that read back, without an exponent.
  std::array<char, 512> buf{};
  // Fixed notation of very large or very small doubles runs to more than 300 characters, for which
  // the 512 of the buffer leave room.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf.data(), end);
}

Storage::Storage(const shell::App& app, service::kv_store::KvStore table, corvane::config_change::Mediator mediator)
    : app_(&app),
      table_(std::move(table)),
      mediator_(std::move(mediator)),
      guard_(std::make_shared<Guard>()),
      decoded_(std::make_shared<Decoded>()) {}

Result<Storage> Storage::create(const shell::App& app, const service::kv_store::KvDatabase& db,
                                std::string_view table_name, corvane::config_change::Mediator mediator) {
  service::kv_store::KvStore table = TRY_CTX(db.table(table_name), "remote-config-manifest-store-init");
  return Storage(app, std::move(table), std::move(mediator));
}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

bool Storage::refresh_running() const {
  std::lock_guard lock(guard_->mutex);
  return guard_->refresh_running;
}

// Only a failed table creation returns early, and then without a notice. A failed fetch is kept in
// `outcome`, so the notice still goes out before the error is returned.
runtime::Task<Result<void>> Storage::init() const {
  QuenloConfigPtr config = app_->state().get<const corvane::config::models::QuenloConfig>();
  CO_TRY_VOID_CTX(co_await table_.init_table(), "remote-config-manifest-store-init-table");

  // This read decides the path, so text that is stored but does not decode is treated like a
  // missing manifest.
  Result<RemoteConfigManifest> stored = co_await get();
  Result<void> outcome;
  if (stored) {
    bool start = false;
    {
      std::lock_guard lock(guard_->mutex);
      // Test and set happen under one lock, so of several init() calls on copies of this handle
      // just one gets `start`.
      if (!guard_->refresh_running) guard_->refresh_running = start = true;
    }
    // refresh() receives a copy of the handle, which shares the guard and does not depend on this
    // object's lifetime. If the task cannot be spawned, nobody else would clear the flag, so it is
    // reset here.
    if (start && !app_->spawn(refresh(*this, config))) {
      std::lock_guard lock(guard_->mutex);
      guard_->refresh_running = false;
    }
  } else {
    // Nothing usable stored: start-up waits for the network, and no refresh follows.
    ignore_error(stored, "a manifest that does not read is fetched again");
    Result<bool> fetched = co_await fetch_and_store(config);
    // A fetch that succeeds but stores nothing new is no error; the boolean inside is not looked
    // at.
    if (!fetched) outcome = std::unexpected(std::move(fetched).error());
  }
  corvane::config_change::notify(mediator_, ChangeKind::RemoteConfigManifestLoaded);
  co_return outcome;
}

// Both parameters are taken by value because the task goes on after init() has returned.
runtime::Task<void> Storage::refresh(Storage store, QuenloConfigPtr config) {
  Result<RemoteConfigManifest> old = co_await store.get();
  // The old values have to be captured before the fetch, which may replace the stored text.
  const Snapshots before = snapshots_of(old);
  Result<bool> fetched = co_await store.fetch_and_store(config);
  ignore_error(fetched, "a failed refresh leaves the stored manifest in use");
  std::vector<ChangeKind> kinds;
  // Without a newly stored manifest there is nothing to compare, and `kinds` stays empty.
  if (fetched && *fetched) {
    Result<RemoteConfigManifest> stored = co_await store.get();
    const Snapshots after = snapshots_of(stored);
    if (changed(before.executables, after.executables)) kinds.push_back(ChangeKind::DependenciesChanged);
    if (changed(before.presets, after.presets)) kinds.push_back(ChangeKind::PredefinedPresetsChanged);
    if (changed(before.media_types_mapping, after.media_types_mapping))
      kinds.push_back(ChangeKind::MediaTypesMappingChanged);
  }
  {
    // The flag is cleared on failure as well, and before the notices go out, so a listener that
    // asks refresh_running() is not told of the refresh that notified it.
    std::lock_guard lock(store.guard_->mutex);
    store.guard_->refresh_running = false;
  }
  for (ChangeKind kind : kinds) corvane::config_change::notify(store.mediator_, kind);
}

// The table is read on each call, and its text is the cache key: a new manifest is noticed without
// explicit invalidation. Text that does not decode returns an error and leaves the cached pair as
// it was.
runtime::Task<Result<std::shared_ptr<const RemoteConfigManifest>>> Storage::decoded() const {
  std::string key(kManifestKey);
  CO_TRY(std::optional<std::string> text, co_await table_.get_text(key));
  if (!text) co_return fail("remote-config-manifest-not-found key=" + key);
  {
    // The lock covers only the comparison and is not held while awaiting or decoding. Two readers
    // may therefore decode the same new text at once; both results are valid and the later one
    // stays cached.
    std::lock_guard lock(decoded_->mutex);
    if (decoded_->manifest && decoded_->text == *text) co_return decoded_->manifest;
  }
  CO_TRY_CTX(RemoteConfigManifest manifest, codec::read_json<RemoteConfigManifest>(*text),
             "kv-store-get-deserialize key=" + key);
  auto shared = std::make_shared<const RemoteConfigManifest>(std::move(manifest));
  // Text and manifest are replaced under one lock, so a reader cannot pair the new text with the
  // old object.
  std::lock_guard lock(decoded_->mutex);
  decoded_->text = std::move(*text);
  decoded_->manifest = shared;
  co_return shared;
}

// Returns a full copy, which the caller may change or move from without touching the shared
// object.
runtime::Task<Result<RemoteConfigManifest>> Storage::get() const {
  CO_TRY(std::shared_ptr<const RemoteConfigManifest> manifest, co_await decoded());
  co_return *manifest;
}

// Copies one member instead of the whole manifest. The task keeps `this`, so the Storage has to
// outlive the task that a getter returns.
template <class T>
runtime::Task<Result<T>> Storage::section(T RemoteConfigManifest::*member) const {
  CO_TRY(std::shared_ptr<const RemoteConfigManifest> manifest, co_await decoded());
  co_return (*manifest).*member;
}

runtime::Task<Result<AboutRemoteConfig>> Storage::get_about_config() const {
  return section(&RemoteConfigManifest::about);
}

runtime::Task<Result<ClientFiltersConfig>> Storage::get_client_filters_config() const {
  return section(&RemoteConfigManifest::analytics_client_filters);
}

runtime::Task<Result<PlatformToolsConfig>> Storage::get_js_platform_config() const {
  return section(&RemoteConfigManifest::js_platform);
}

runtime::Task<Result<ExecutableDependenciesConfig>> Storage::get_deps_config() const {
  CO_TRY(RemoteConfigManifest manifest, co_await get());
  auto it = manifest.dependencies_sideloaded.find(std::string(kPlatformKey));
  if (it == manifest.dependencies_sideloaded.end())
    co_return fail("remote-config-manifest-deps-config-missing platform=" + std::string(kPlatformKey));
  // Moving is allowed because `manifest` is this call's own copy from get(), not the cached one.
  co_return std::move(it->second);
}

runtime::Task<Result<std::map<std::string, mf::MediaType>>> Storage::get_media_types_mapping() const {
  return section(&RemoteConfigManifest::media_types_mapping);
}

runtime::Task<std::optional<std::map<std::string, mf::MediaType>>> Storage::get_extension_media_types() const {
  auto mapping = co_await get_media_types_mapping();
  if (!mapping) {
    ignore_error(mapping, "nothing without a readable manifest");
    co_return std::nullopt;
  }
  co_return std::move(*mapping);
}

runtime::Task<Result<MediaTypeDefaultConcurrentJobsConfig>> Storage::get_media_type_default_concurrent_jobs() const {
  return section(&RemoteConfigManifest::media_type_default_concurrent_jobs);
}

runtime::Task<Result<nlohmann::json>> Storage::get_presets_options() const {
  return section(&RemoteConfigManifest::presets_options);
}

runtime::Task<Result<std::string>> Storage::get_presets_options_json() const {
  CO_TRY(nlohmann::json options, co_await get_presets_options());
  co_return codec::dump(options);
}

runtime::Task<Result<std::vector<std::string>>> Storage::get_quality_size_retry_order() const {
  return section(&RemoteConfigManifest::quality_size_retry_order);
}

runtime::Task<Result<nlohmann::json>> Storage::get_quality_size_retry_skip_scenarios() const {
  return section(&RemoteConfigManifest::quality_size_retry_skip_scenarios);
}

runtime::Task<Result<PredefinedPresetsConfig>> Storage::get_predefined_presets() const {
  return section(&RemoteConfigManifest::predefined_presets);
}

// An absent threshold silently takes the default; only a present but unusable one is reported. The
// call succeeds in both cases.
runtime::Task<Result<ResultSizeExplanationBannerConfig>> Storage::get_result_size_explanation_banner_config() const {
  CO_TRY(RemoteConfigManifest manifest, co_await get());
  double threshold = kDefaultBannerThresholdPercent;
  if (const auto& given = manifest.result_size_explanation_banner_threshold_percent) {
    // 100 passes and 0 does not. A given 150 is reported as "150" and 95 is used; NaN and infinity
    // fail the first test.
    if (std::isfinite(*given) && *given > 0 && *given <= 100) {
      threshold = *given;
    } else {
      const std::string text = threshold_text(*given);
      // The value goes out as text because a JSON number cannot express NaN or infinity.
      const nlohmann::json payload = {{"threshold_percent", text}};
      app_->report_error("remote-config-result-size-banner-threshold-invalid",
                         Error::msg("remote-config-result-size-banner-threshold-invalid threshold_percent=" + text),
                         &payload);
    }
  }
  co_return ResultSizeExplanationBannerConfig{threshold, std::move(manifest.quality_size_retry_skip_scenarios)};
}

}  // namespace quenlo::features::remote_config_manifest::storage
