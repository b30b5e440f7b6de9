/*
 * Stores and finds extension variables by decoding rows and comparing the names inside them, not
 * by looking up a key. The changing methods walk a list of rows fetched beforehand and delete
 * matches under the key each row came with; a row that does not decode ends the walk with an
 * error. The free functions work on values the caller has already fetched and skip such rows
 * instead. Steps are separate table calls, so those done before a failure stay done.
 */
#include "features/ext/storage_variables/storage.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <variant>

#include "shell/app.hpp"

namespace quenlo::features::ext::storage_variables {

namespace {

// A reader's view of one value; the error is dropped by the callers that
// pass over unreadable rows.
Result<VariableEntity> read_for_find(const nlohmann::json& value) {
  return with_context(VariableEntity::from_json(value), "store-cli-extensions-variables-find-by-extension-id-error");
}

}  // namespace

Result<Storage> Storage::create(const service::kv_store::KvDatabase& database, std::string_view name) {
  auto table = TRY_CTX(database.table(name), "store-init-cli-extensions-variables-error");
  return Storage(std::move(table));
}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

// Nothing compares `key` with the names in the entity; the caller has to pass a matching one, as
// insert_all does with entity_key.
runtime::Task<Result<void>> Storage::set(std::string key, VariableEntity entity) const {
  co_return co_await table_.set(std::move(key), std::move(entity));
}

runtime::Task<Result<void>> Storage::insert_all(std::string extension_name, VariableSpecs variables) const {
  // Only variables the user supplies get a row; executables of embedded dependencies are left out.
  std::set<std::string, std::less<>> external;
  for (const auto& declared : variables)
    if (std::holds_alternative<variable_spec::External>(declared.second)) external.insert(declared.first);
  // Returns before the table is read, so an unreadable row cannot fail an extension that has no
  // external variables.
  if (external.empty()) co_return Result<void>();

  // Every stored entity of these variables goes, under whatever key it was
  // found, so each ends with exactly one entity.
  CO_TRY(auto rows, co_await table_.entries<nlohmann::json>());
  for (const auto& row : rows) {
    // Rows of other extensions are decoded too, since the names that tell them apart are inside
    // the value.
    CO_TRY_CTX(VariableEntity entity, VariableEntity::from_json(row.second),
               "store-cli-extensions-variables-remove-by-extension-id-and-name-error");
    if (entity.extensionName != extension_name || !external.contains(entity.variableName)) continue;
    std::string key = row.first;
    CO_TRY_VOID(co_await table_.remove(std::move(key)));
  }
  for (const std::string& variable_name : external) {
    // The entity starts without a value even if the extension declares a default; that default is
    // not copied into the table.
    VariableEntity fresh{extension_name, variable_name, std::nullopt};
    std::string key = entity_key(extension_name, variable_name);
    CO_TRY_VOID_CTX(co_await set(std::move(key), std::move(fresh)), "store-cli-extensions-variables-insert-all");
  }
  co_return Result<void>();
}

runtime::Task<Result<void>> Storage::remove_by_extension_id(std::string extension_name) const {
  CO_TRY(auto rows, co_await table_.entries<nlohmann::json>());
  for (const auto& row : rows) {
    CO_TRY_CTX(VariableEntity entity, VariableEntity::from_json(row.second),
               "store-cli-extensions-variables-remove-by-extension-id-error");
    // The key "a-b-c" can belong to extension "a" or to "a-b", so only the name inside the value
    // decides whether the row goes.
    if (entity.extensionName != extension_name) continue;
    std::string key = row.first;
    CO_TRY_VOID(co_await table_.remove(std::move(key)));
  }
  co_return Result<void>();
}

runtime::Task<Result<void>> Storage::remove_by_extension_id_and_name(std::string extension_name,
                                                                     std::string variable_name) const {
  CO_TRY(auto rows, co_await table_.entries<nlohmann::json>());
  for (const auto& row : rows) {
    CO_TRY_CTX(VariableEntity entity, VariableEntity::from_json(row.second),
               "store-cli-extensions-variables-remove-by-extension-id-and-name-error");
    // Both names have to match; a row that differs in either one stays, and the walk goes on.
    if (entity.extensionName != extension_name || entity.variableName != variable_name) continue;
    std::string key = row.first;
    // Ends at the first match, so later rows are neither decoded nor deleted.
    co_return co_await table_.remove(std::move(key));
  }
  // Finding no such entity counts as success, so removing a variable twice does no harm.
  co_return Result<void>();
}

runtime::Task<Result<std::vector<VariableEntity>>> Storage::all_entities() const {
  CO_TRY(std::vector<nlohmann::json> rows, co_await values());
  std::vector<VariableEntity> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // Strict where find_entity and read_entities are lenient: one bad row discards what was
    // collected so far and returns its error.
    CO_TRY(VariableEntity entity, read_for_find(row));
    out.push_back(std::move(entity));
  }
  co_return out;
}

runtime::Task<Result<std::vector<nlohmann::json>>> Storage::values() const {
  co_return co_await table_.values<nlohmann::json>();
}

std::vector<VariableEntity> find_entity(const std::vector<nlohmann::json>& values, std::string_view extension_name,
                                        std::string_view variable_name) {
  std::vector<VariableEntity> out;
  for (const auto& value : values) {
    auto entity = read_for_find(value);
    ignore_error(entity, "a row that does not read is passed over");
    // `entity` is tested first because a failed read holds no value to compare. The search does
    // not stop at a match, so duplicates of a pair are all returned.
    if (entity && entity->extensionName == extension_name && entity->variableName == variable_name)
      out.push_back(std::move(*entity));
  }
  return out;
}

// Same lenient reading as find_entity without the name filter; the result may be shorter than
// `values`, and is empty for empty input.
std::vector<VariableEntity> read_entities(const std::vector<nlohmann::json>& values) {
  std::vector<VariableEntity> out;
  for (const auto& value : values) {
    auto entity = read_for_find(value);
    ignore_error(entity, "a row that does not read is passed over");
    if (entity) out.push_back(std::move(*entity));
  }
  return out;
}

}  // namespace quenlo::features::ext::storage_variables
