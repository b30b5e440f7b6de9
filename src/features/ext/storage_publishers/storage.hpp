#pragma once
// The publishers table: one row per publisher and one link per imported
// extension naming its publisher and whether its code was verified. A
// publisher row goes with the last link that names it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "features/ext/storage_publishers/entry.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::storage_publishers {

// A cheap handle over one table; copies share it and one lock. Nothing is
// kept in memory. The operations that write or delete take the lock for
// their whole run, so a removal's scan never deletes a publisher that a
// link written meanwhile names.
class Storage {
 public:
  explicit Storage(service::kv_store::KvStore table)
      : table_(std::move(table)), lock_(std::make_shared<runtime::AsyncMutex>()) {}
  // The table `name` of the database; a refused name fails under
  // "store-init-cli-extensions-publishers-error".
  static Result<Storage> create(const service::kv_store::KvDatabase& database, std::string_view name);
  // Stops the program when the setup hook never registered one.
  static std::shared_ptr<Storage> managed(const shell::App& app);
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
  runtime::Task<Result<void>> remove_orphan_publisher_locked(std::string publisher_id) const;

  service::kv_store::KvStore table_;
  std::shared_ptr<runtime::AsyncMutex> lock_;
};

}  // namespace quenlo::features::ext::storage_publishers
