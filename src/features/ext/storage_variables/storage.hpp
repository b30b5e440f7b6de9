#pragma once
// The user's values of extension variables, one row per extension and
// variable in the variables table. Rows are matched by the names inside
// their values, and a matching row is deleted under the key it was found at
// (for every row this store writes, the joined key of those names).
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "features/ext/storage_variables/entity.hpp"
#include "features/ext/variable_specs.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::storage_variables {

// A cheap handle over one table; copies share it.
class Storage {
 public:
  explicit Storage(service::kv_store::KvStore table) : table_(std::move(table)) {}
  // The table `name` of the database; a refused name fails under
  // "store-init-cli-extensions-variables-error".
  static Result<Storage> create(const service::kv_store::KvDatabase& database, std::string_view name);
  // Stops the program when the setup hook never registered one.
  static std::shared_ptr<Storage> managed(const shell::App& app);
  const service::kv_store::KvStore& table() const { return table_; }

  // Writes the entity under `key`, replacing a row with that key.
  runtime::Task<Result<void>> set(std::string key, VariableEntity entity) const;

  // Leaves each external variable of the extension with exactly one entity and
  // no value, whatever was stored before. Entities of variables it
  // no longer declares stay. A row that does not read stops it.
  runtime::Task<Result<void>> insert_all(std::string extension_name, VariableSpecs variables) const;

  // Deletes every entity of the extension; stops at the first row that does
  // not read (what was deleted before stays deleted).
  runtime::Task<Result<void>> remove_by_extension_id(std::string extension_name) const;
  // Deletes the first entity of the pair that the walk meets; stops at a row
  // that does not read before it.
  runtime::Task<Result<void>> remove_by_extension_id_and_name(std::string extension_name,
                                                              std::string variable_name) const;

  // Every row's entity, in the table's order; one row that does not read
  // fails the call under "store-cli-extensions-variables-find-by-extension-id-error".
  runtime::Task<Result<std::vector<VariableEntity>>> all_entities() const;

  // The table's values, for find_entity and read_entities.
  runtime::Task<Result<std::vector<nlohmann::json>>> values() const;

 private:
  service::kv_store::KvStore table_;
};

// The readable entities of the pair, in the order of `values`; values that
// do not read are passed over.
std::vector<VariableEntity> find_entity(const std::vector<nlohmann::json>& values, std::string_view extension_name,
                                        std::string_view variable_name);
// Every readable entity, in the order of `values`.
std::vector<VariableEntity> read_entities(const std::vector<nlohmann::json>& values);

}  // namespace quenlo::features::ext::storage_variables
