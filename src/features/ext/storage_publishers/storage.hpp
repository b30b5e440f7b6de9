#pragma once
// The publishers table: one row per publisher and one link per imported
// extension naming its publisher and whether its code was verified. A
// publisher row goes with the last link that names it.
#include <optional>
#include <string>

#include "error/error.hpp"
#include "features/ext/storage_publishers/entry.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"

namespace quenlo::features::ext::storage_publishers {

// A cheap handle over one table; copies share it. Nothing is kept in memory.
class Storage {
 public:
  explicit Storage(service::kv_store::KvStore table) : table_(std::move(table)) {}
  const service::kv_store::KvStore& table() const { return table_; }

  // The link stored for the extension, none without one. Fails when the row
  // does not read, holds a publisher, or names another extension.
  runtime::Task<Result<std::optional<entry::ExtensionLink>>> get_extension_link(std::string extension_name) const;
  runtime::Task<Result<std::optional<std::string>>> get_extension_publisher_id(std::string extension_name) const;
  runtime::Task<Result<Publisher>> get_publisher(std::string publisher_id) const;

  // Writes the publisher, then the link; a publisher that the link no longer
  // names goes when nothing else names it.
  runtime::Task<Result<void>> link_extension(std::string extension_name, Publisher publisher,
                                             VerificationStatus status) const;
  // Deletes the link, then its publisher when no other link names it.
  runtime::Task<Result<void>> remove_extension(std::string extension_name) const;
  // Deletes the publisher row when no readable link names the id.
  runtime::Task<Result<void>> remove_orphan_publisher(std::string publisher_id) const;

 private:
  service::kv_store::KvStore table_;
};

}  // namespace quenlo::features::ext::storage_publishers
