/*
 * Keeps extension records in one key-value table and the data that depends on them in the stores
 * passed in at creation. Tables are created by concurrent tasks whose results are put back into a
 * fixed order before they are checked. Writing or removing a record then carries on into the
 * dependent stores one step at a time, so a failure part way leaves the earlier steps done.
 * create_tables has to succeed before the other operations can rely on the tables.
 */
#include "features/ext/storage/storage.hpp"

#include <array>

#include "features/ext/storage/rows.hpp"
#include "features/ext/storage_publishers/storage.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext::storage {
namespace {

// One table creation and where its result is checked.
struct Created {
  // Tasks finish in no set order; the index says which slot of the results belongs to this one.
  std::size_t index = 0;
  Result<void> result;
};

// Takes the table handle by value, so the task does not depend on the caller's array while it is
// suspended.
runtime::Task<Created> create_table(std::size_t index, service::kv_store::KvStore table) {
  Result<void> result = co_await table.init_table();
  co_return Created{index, std::move(result)};
}

}  // namespace

// Only the address of the app is kept, so the app must outlive this store and its copies. The
// Background is made once here and shared by copies, which lets refresh_running on one copy see a
// refresh started through another.
Storage::Storage(const shell::App& app, service::kv_store::KvStore extensions,
                 service::kv_store::KvStore remote_states, Stores stores)
    : app_(&app), background_(std::make_shared<Background>()), extensions_(std::move(extensions)), remote_states_(std::move(remote_states)),
      stores_(std::move(stores)) {}

Result<Storage> Storage::create(const shell::App& app, const service::kv_store::KvDatabase& db,
                                std::string_view extensions_table, std::string_view remote_state_table,
                                Stores stores) {
  service::kv_store::KvStore extensions = TRY_CTX(db.table(extensions_table), "store-init-cli-extensions-error");
  service::kv_store::KvStore remote_states =
      TRY_CTX(db.table(remote_state_table), "store-init-cli-extensions-predefined-checksums-error");
  return Storage(app, std::move(extensions), std::move(remote_states), std::move(stores));
}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

bool Storage::refresh_running() const {
  std::lock_guard lock(background_->mutex);
  return background_->running > 0;
}

runtime::Task<Result<void>> Storage::create_tables() const {
  // Created side by side; the results are checked in this fixed order, and
  // only the first failure is returned.
  const std::array<service::kv_store::KvStore, 4> tables{extensions_, remote_states_, stores_.publishers->table(),
                                                         stores_.variables->table()};
  runtime::JoinSet<Created> set;
  for (std::size_t i = 0; i < tables.size(); ++i) set.spawn(create_table(i, tables[i]));
  std::array<std::optional<Result<void>>, 4> results;
  std::optional<Error> lost;  // a creation that ended without its result
  // Runs until join_next has no task left, so a failure does not cut the other creations short.
  while (true) {
    std::optional<Result<Created>> joined = co_await set.join_next();
    if (!joined) break;
    if (!*joined) {
      // A lost task brings no index, so the error is kept aside until the empty slot shows which
      // table it was.
      lost = std::move(*joined).error();
      continue;
    }
    results.at((*joined)->index) = std::move((*joined)->result);
  }
  for (auto& result : results) {
    // A slot still empty here belongs to a lost task. If the task for index 2 was lost, slot 2
    // gets that error and is reported as the publishers table.
    if (!result) result = std::unexpected(lost.value_or(Error::msg("background task failed")));
    ignore_error(*result, "only the first failure in this order is returned");
  }

  // If tables 1 and 3 both failed, the error returned is that of table 1, whichever finished
  // first.
  CO_TRY_VOID_CTX(std::move(*results[0]), "store-init-cli-extensions-table");
  CO_TRY_VOID_CTX(std::move(*results[1]), "store-init-cli-extensions-remote-state-table");
  CO_TRY_VOID_CTX(std::move(*results[2]), "store-init-cli-extensions-publishers-table",
                  "store-init-cli-extensions-publishers");
  CO_TRY_VOID_CTX(std::move(*results[3]), "store-init-cli-extensions-variables-table",
                  "store-init-cli-extensions-variables");
  co_return Result<void>{};
}

runtime::Task<Result<Extension>> Storage::get(std::string name) const {
  CO_TRY(std::optional<Extension> stored, co_await extensions_.get<Extension>(name));
  if (!stored) co_return fail("cli-extensions-store-extension-not-found " + name);
  co_return std::move(*stored);
}

runtime::Task<Result<std::unordered_map<std::string, Extension>>> Storage::get_all() const {
  // Reading through Row keeps a decoding error inside its own entry, so the loop can add the key
  // of the row that failed.
  CO_TRY(auto rows, co_await extensions_.entries<Row<Extension>>());
  std::unordered_map<std::string, Extension> out;
  for (auto& [key, row] : rows) {
    CO_TRY_CTX(Extension extension, std::move(row.value), "cli-extensions-store-extension-json-parse-error " + key);
    out.insert_or_assign(key, std::move(extension));
  }
  co_return out;
}

runtime::Task<Result<void>> Storage::upsert(Extension extension) const {
  const std::string name = extension.name;
  // The record is passed as a copy because its variables are moved out in the next step. If that
  // step fails, the record is already stored.
  CO_TRY_VOID_CTX(co_await extensions_.set(name, extension),
                  "cli-extensions-store-upsert-extension-json-stringify-error " + name);
  CO_TRY_VOID_CTX(co_await stores_.variables->insert_all(name, std::move(extension.variables)),
                  "cli-extensions-store-upsert-extension-variables-error " + name);
  co_return Result<void>{};
}

runtime::Task<Result<void>> Storage::remove(std::string name) const {
  // Read first only to know the media type whose preferred setting may name it.
  Result<Extension> record = co_await get(name);
  // Any failure of get counts as no record, so a row that cannot be read is still deleted below.
  ignore_error(record, "without a record no preferred setting names it");
  CO_TRY_VOID(co_await extensions_.remove(name));
  CO_TRY_VOID(co_await stores_.publishers->remove_extension(name));
  CO_TRY_VOID(co_await stores_.variables->remove_by_extension_id(name));
  // Without the record the media type is unknown, so the preferred settings are left alone.
  if (!record) co_return Result<void>{};
  const mf::MediaType type = record->supportedMediaType;
  std::optional<std::string> preferred = co_await stores_.user_settings->get(usersettings::settings::preferred_extension, type);
  // The setting is cleared only when it names this extension; another preferred extension of the
  // same media type stays.
  if (preferred && *preferred == name)
    CO_TRY_VOID(co_await stores_.user_settings->table().remove(usersettings::preferred_extension_key(type)));
  co_return Result<void>{};
}

}  // namespace quenlo::features::ext::storage
