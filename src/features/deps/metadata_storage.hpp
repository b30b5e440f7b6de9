#pragma once
// What the program remembers of each dependency: what was downloaded and what
// was last verified, one record per dependency name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/fwd.hpp"
#include "service/kv_store/kv_store.hpp"

namespace quenlo::features::deps::metadata_storage {

struct DependencyMetadataRecord {
  std::uint32_t schema_version = 1;
  std::string download_url;
  std::string download_sha256;
  std::string app_managed_executable_sha256;
  std::optional<std::string> last_successful_healthcheck_sha256;
  std::optional<std::string> licences_markdown;
  std::optional<std::string> licences_executable_sha256;
  bool operator==(const DependencyMetadataRecord&) const = default;
};
// Absent optional members are left out of the stored object, never null.
template <class = void>
auto describe(codec::of<DependencyMetadataRecord>) {
  using R = DependencyMetadataRecord;
  return codec::record(
      "DependencyMetadataRecord", codec::field("schema_version", &R::schema_version),
      codec::field("download_url", &R::download_url), codec::field("download_sha256", &R::download_sha256),
      codec::field("app_managed_executable_sha256", &R::app_managed_executable_sha256),
      codec::field("last_successful_healthcheck_sha256", &R::last_successful_healthcheck_sha256).omitted_when_empty(),
      codec::field("licences_markdown", &R::licences_markdown).omitted_when_empty(),
      codec::field("licences_executable_sha256", &R::licences_executable_sha256).omitted_when_empty());
}

class MetadataStorage {
 public:
  explicit MetadataStorage(service::kv_store::KvStore table) : table_(std::move(table)) {}
  // The table `name`; a refused name fails under "deps-metadata-store-init".
  static Result<MetadataStorage> create(const service::kv_store::KvDatabase& db, std::string_view name);

  // Creates the table when it is missing ("deps-metadata-store-init-table").
  runtime::Task<Result<void>> init() const;
  // Nothing when no record is stored under `name`.
  runtime::Task<Result<std::optional<DependencyMetadataRecord>>> get(std::string name) const;
  // Replaces the whole record.
  runtime::Task<Result<void>> set(std::string name, DependencyMetadataRecord record) const;

 private:
  service::kv_store::KvStore table_;
};

}  // namespace quenlo::features::deps::metadata_storage
