/*
 * Keeps one typed record per dependency name in a key-value table and puts store failures under a
 * context that names the operation. create only obtains the table handle, while init creates a
 * missing table, so init belongs before the first get or set.
 */
#include "features/deps/metadata_storage.hpp"

#include "service/kv_store/kv_database.hpp"

namespace quenlo::features::deps::metadata_storage {

Result<MetadataStorage> MetadataStorage::create(const service::kv_store::KvDatabase& db, std::string_view name) {
  auto table = TRY_CTX(db.table(name), "deps-metadata-store-init");
  return MetadataStorage(std::move(table));
}

runtime::Task<Result<void>> MetadataStorage::init() const {
  CO_TRY_VOID_CTX(co_await table_.init_table(), "deps-metadata-store-init-table");
  co_return Result<void>{};
}

runtime::Task<Result<std::optional<DependencyMetadataRecord>>> MetadataStorage::get(std::string name) const {
  // Built before the call because name is moved into it and could no longer be read for the
  // message.
  const std::string context = "deps-metadata-store-get name=" + name;
  CO_TRY_CTX(std::optional<DependencyMetadataRecord> record,
             co_await table_.get<DependencyMetadataRecord>(std::move(name)), context);
  co_return record;
}

runtime::Task<Result<void>> MetadataStorage::set(std::string name, DependencyMetadataRecord record) const {
  const std::string context = "deps-metadata-store-set name=" + name;
  CO_TRY_VOID_CTX(co_await table_.set(std::move(name), std::move(record)), context);
  co_return Result<void>{};
}

}  // namespace quenlo::features::deps::metadata_storage
