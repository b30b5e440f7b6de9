#pragma once
// The about store: the last verified licences text in its key-value table,
// refreshed once per launch, and the about section of the manifest.
#include <memory>
#include <string>
#include <string_view>

#include "corvane/config/fwd.hpp"
#include "error/error.hpp"
#include "features/remote_config_manifest/models.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::about::storage {

inline constexpr std::string_view kLicencesMarkdownKey = "licences_markdown";
inline constexpr std::string_view kLicencesSignatureKey = "licences_markdown_signature";
inline constexpr std::string_view kLicencesSignatureEtagKey = "licences_markdown_signature_etag";
// The name of the licences file in fallback reports.
inline constexpr std::string_view kConfigName = "about_licences_markdown";
// What "{platform}" stands for in the URL templates.
inline constexpr std::string_view kPlatformKey = "linux-x64";
inline constexpr std::string_view kDefaultFileName = "quenlo-open-source-licences.md";

// Every "{platform}" of `url_template` replaced by the platform key.
std::string platform_url(std::string_view url_template);

// A cheap handle: copies share the table.
class Storage {
 public:
  // Over the table `table_name` (a refused name fails under "about-store-init").
  static Result<Storage> create(const shell::App& app, const service::kv_store::KvDatabase& db,
                                std::string_view table_name, remote_config_manifest::storage::Storage manifest,
                                const corvane::config::models::QuenloConfig& config);
  static std::shared_ptr<Storage> managed(const shell::App& app);

  runtime::Task<Result<void>> init_table() const;
  // "about-store-get-licences-markdown-error: key=licences_markdown" when none is stored.
  runtime::Task<Result<std::string>> get_licences_markdown() const;
  runtime::Task<Result<void>> set_licences_markdown_signature_etag(std::string etag) const;
  // One refresh against the content host; true when a new text was stored.
  // A failure while a stored copy is readable is reported as a fallback and
  // answers false.
  static runtime::Task<Result<bool>> refresh_licences_markdown(Storage store);
  // The manifest's about section; the manifest store's error unchanged.
  runtime::Task<Result<remote_config_manifest::AboutRemoteConfig>> get_remote_config() const;

  const service::kv_store::KvStore& table() const { return table_; }

 private:
  Storage(const shell::App& app, service::kv_store::KvStore table, remote_config_manifest::storage::Storage manifest,
          std::string licences_url_template, std::string signature_url_template, std::string public_key_pem);

  const shell::App* app_;
  service::kv_store::KvStore table_;
  remote_config_manifest::storage::Storage manifest_;
  std::string licences_url_template_;
  std::string signature_url_template_;
  std::string public_key_pem_;
};

}  // namespace quenlo::features::about::storage
