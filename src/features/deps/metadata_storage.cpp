#include "features/deps/metadata_storage.hpp"

#include "service/kv_store/kv_database.hpp"

namespace quenlo::features::deps::metadata_storage {

Result<MetadataStorage> MetadataStorage::create(const service::kv_store::KvDatabase& db, std::string_view name) {
  auto table = TRY_CTX(db.table(name), "deps-metadata-store-init");
  return MetadataStorage(std::move(table));
}

runtime::Task<Result<void>> MetadataStorage::init() const {
  auto created = co_await table_.init_table();
  co_return with_context(std::move(created), "deps-metadata-store-init-table");
}

runtime::Task<Result<std::optional<DependencyMetadataRecord>>> MetadataStorage::get(std::string name) const {
  const std::string context = "deps-metadata-store-get name=" + name;
  auto record = co_await table_.get<DependencyMetadataRecord>(std::move(name));
  co_return with_context(std::move(record), context);
}

runtime::Task<Result<void>> MetadataStorage::set(std::string name, DependencyMetadataRecord record) const {
  const std::string context = "deps-metadata-store-set name=" + name;
  auto written = co_await table_.set(std::move(name), std::move(record));
  co_return with_context(std::move(written), context);
}

}  // namespace quenlo::features::deps::metadata_storage
