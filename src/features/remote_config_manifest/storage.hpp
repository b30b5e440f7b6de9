#pragma once
// The manifest store: keeps the last good signed manifest in its key-value
// table, makes sure one is there at start, refreshes it once per start in the
// background and announces which groups of sections changed. Readers go
// through get() and the section getters, which read and decode the stored
// text on every call and never touch the network.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config/fwd.hpp"
#include "corvane/config_change/mediator.hpp"
#include "error/error.hpp"
#include "features/remote_config_manifest/models.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::remote_config_manifest::storage {

inline constexpr std::string_view kManifestKey = "remote_config_manifest";
inline constexpr std::string_view kSignatureKey = "remote_config_manifest_signature";
inline constexpr std::string_view kSignatureEtagKey = "remote_config_manifest_signature_etag";

// What the result-size explanation banner of the web UI is told.
struct ResultSizeExplanationBannerConfig {
  double thresholdPercent = 95;                  // NOLINT(readability-identifier-naming): its JSON name
  nlohmann::json qualitySizeRetrySkipScenarios;  // NOLINT(readability-identifier-naming)
  bool operator==(const ResultSizeExplanationBannerConfig&) const = default;
};
template <class = void>
auto describe(codec::of<ResultSizeExplanationBannerConfig>) {
  using B = ResultSizeExplanationBannerConfig;
  return codec::record("ResultSizeExplanationBannerConfig", codec::field("thresholdPercent", &B::thresholdPercent),
                       codec::field("qualitySizeRetrySkipScenarios", &B::qualitySizeRetrySkipScenarios));
}

// The threshold used when the manifest gives none or an unusable one.
inline constexpr double kDefaultBannerThresholdPercent = 95;

using QuenloConfigPtr = std::shared_ptr<const corvane::config::models::QuenloConfig>;

// A cheap handle: copies share the table and the refresh guard.
class Storage {
 public:
  // Over the table `table_name` (a refused name fails under
  // "remote-config-manifest-store-init"). Change notices go to `mediator`.
  static Result<Storage> create(const shell::App& app, const service::kv_store::KvDatabase& db,
                                std::string_view table_name, corvane::config_change::Mediator mediator);
  static std::shared_ptr<Storage> managed(const shell::App& app);

  // Creates the table and makes a manifest available. With a readable stored
  // manifest it starts one background refresh and succeeds at once; without
  // one it waits for a fetch and answers with its outcome. Announces kind 0
  // in both cases (not when the table cannot be created).
  runtime::Task<Result<void>> init() const;

  // One fetch over the primary and fallback sources, `fetch_attempts` tries
  // each; true when a new manifest was stored.
  runtime::Task<Result<bool>> fetch_and_store(QuenloConfigPtr config) const;

  // The background refresh started by init(): fetches, compares the change
  // groups when a new manifest was stored, clears the guard, announces kinds.
  static runtime::Task<void> refresh(Storage store, QuenloConfigPtr config);
  // Whether a background refresh is running now.
  bool refresh_running() const;

  // The stored manifest, decoded; "remote-config-manifest-not-found key=..."
  // when none is stored.
  runtime::Task<Result<RemoteConfigManifest>> get() const;

  runtime::Task<Result<AboutRemoteConfig>> get_about_config() const;
  runtime::Task<Result<ClientFiltersConfig>> get_client_filters_config() const;
  runtime::Task<Result<PlatformToolsConfig>> get_js_platform_config() const;
  // The entry of this build's platform; "remote-config-manifest-deps-config-missing
  // platform=linux-x64" without one.
  runtime::Task<Result<ExecutableDependenciesConfig>> get_deps_config() const;
  runtime::Task<Result<std::map<std::string, mf::MediaType>>> get_media_types_mapping() const;
  // The same mapping from lower-case file extension to media type; nothing
  // without a readable manifest.
  runtime::Task<std::optional<std::map<std::string, mf::MediaType>>> get_extension_media_types() const;
  runtime::Task<Result<MediaTypeDefaultConcurrentJobsConfig>> get_media_type_default_concurrent_jobs() const;
  runtime::Task<Result<nlohmann::json>> get_presets_options() const;
  // The presets options as compact JSON text.
  runtime::Task<Result<std::string>> get_presets_options_json() const;
  runtime::Task<Result<std::vector<std::string>>> get_quality_size_retry_order() const;
  runtime::Task<Result<nlohmann::json>> get_quality_size_retry_skip_scenarios() const;
  runtime::Task<Result<PredefinedPresetsConfig>> get_predefined_presets() const;
  // The threshold is used when it is finite, above 0 and at most 100; any
  // other present value is reported and replaced by 95.
  runtime::Task<Result<ResultSizeExplanationBannerConfig>> get_result_size_explanation_banner_config() const;

  const service::kv_store::KvStore& table() const { return table_; }

 private:
  struct Guard {
    std::mutex mutex;
    bool refresh_running = false;
  };
  // The stored text last decoded, and what it decoded to: readers ask for
  // sections many times a job, and the text changes once a refresh.
  struct Decoded {
    std::mutex mutex;
    std::string text;
    std::shared_ptr<const RemoteConfigManifest> manifest;
  };

  Storage(const shell::App& app, service::kv_store::KvStore table, corvane::config_change::Mediator mediator);
  // The stored manifest, decoded only when its text changed.
  runtime::Task<Result<std::shared_ptr<const RemoteConfigManifest>>> decoded() const;
  // One section of the stored manifest.
  template <class T>
  runtime::Task<Result<T>> section(T RemoteConfigManifest::*member) const;

  const shell::App* app_;
  service::kv_store::KvStore table_;
  corvane::config_change::Mediator mediator_;
  std::shared_ptr<Guard> guard_;
  std::shared_ptr<Decoded> decoded_;
};

// The banner threshold as the invalid-threshold report writes it: plain
// decimal notation, shortest round trip, no exponent, no point for whole numbers.
std::string threshold_text(double value);

}  // namespace quenlo::features::remote_config_manifest::storage
