/*
 * Keeps publisher rows and extension links in step within one key-value table. Reads go straight
 * to the table and check that the row found is of the kind asked for. Linking and unlinking take
 * the shared lock, read the old link, change the rows, then pass the publisher id that lost its
 * link to a helper, which scans the table and deletes that publisher if no link still names it. An
 * error returns early, and nothing here undoes the writes made before it.
 */
#include "features/ext/storage_publishers/storage.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "shell/app.hpp"

namespace quenlo::features::ext::storage_publishers {

Result<Storage> Storage::create(const service::kv_store::KvDatabase& database, std::string_view name) {
  auto table = TRY_CTX(database.table(name), "store-init-cli-extensions-publishers-error");
  return Storage(std::move(table));
}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

runtime::Task<Result<std::optional<entry::ExtensionLink>>> Storage::get_extension_link(
    std::string extension_name) const {
  CO_TRY(std::optional<Entry> stored, co_await table_.get<Entry>(extension_link_key(extension_name)));
  if (!stored) co_return std::optional<entry::ExtensionLink>();
  // The key only says where to look; the type of the stored value decides whether the row is a
  // link.
  auto* link = std::get_if<entry::ExtensionLink>(&*stored);
  if (!link) co_return fail("store-cli-extensions-publishers-invalid-extension-link-entry");
  if (link->extension_name != extension_name) co_return fail("store-cli-extensions-publishers-extension-link-id-mismatch");
  co_return std::optional<entry::ExtensionLink>(std::move(*link));
}

runtime::Task<Result<std::optional<std::string>>> Storage::get_extension_publisher_id(
    std::string extension_name) const {
  CO_TRY(std::optional<entry::ExtensionLink> link, co_await get_extension_link(std::move(extension_name)));
  if (!link) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(link->publisher_id));
}

// Unlike a missing link, which is an empty success, a missing publisher is an error: callers ask
// with an id they expect to be stored.
runtime::Task<Result<Publisher>> Storage::get_publisher(std::string publisher_id) const {
  CO_TRY(std::optional<Entry> stored, co_await table_.get<Entry>(publisher_key(publisher_id)));
  if (!stored) co_return fail("store-cli-extensions-publishers-publisher-missing");
  auto* row = std::get_if<entry::Publisher>(&*stored);
  if (!row) co_return fail("store-cli-extensions-publishers-invalid-publisher-entry");
  co_return std::move(row->publisher);
}

runtime::Task<Result<void>> Storage::link_extension(std::string extension_name, Publisher publisher,
                                                    VerificationStatus status) const {
  runtime::AsyncMutex::Guard guard = co_await lock_->lock();
  // Read before the link is overwritten, since the old publisher id is found nowhere else. An old
  // link that does not read ends the call before anything is written.
  CO_TRY(std::optional<std::string> previous, co_await get_extension_publisher_id(extension_name));
  // Copied out here because the next line moves the publisher away, and the id is still needed for
  // both rows and the comparison.
  std::string publisher_id = publisher.id;
  Entry publisher_row = entry::Publisher{std::move(publisher)};
  // The publisher goes first, so a failure between the two writes cannot leave the new link naming
  // a publisher that was not written.
  CO_TRY_VOID_CTX(co_await table_.set(publisher_key(publisher_id), std::move(publisher_row)),
                  "store-cli-extensions-publishers-serialize-publisher-error");
  Entry link = entry::ExtensionLink{extension_name, publisher_id, status};
  CO_TRY_VOID_CTX(co_await table_.set(extension_link_key(extension_name), std::move(link)),
                  "store-cli-extensions-publishers-serialize-extension-link-error");
  // Moving an extension from "p1" to "p2" scans for "p1" once the link names "p2"; linking it to
  // "p2" again skips the scan. The guard lives until the helper is done.
  if (previous && *previous != publisher_id) co_return co_await remove_orphan_publisher_locked(std::move(*previous));
  co_return Result<void>();
}

runtime::Task<Result<void>> Storage::remove_extension(std::string extension_name) const {
  runtime::AsyncMutex::Guard guard = co_await lock_->lock();
  CO_TRY(std::optional<std::string> linked, co_await get_extension_publisher_id(extension_name));
  // The link has to go before the scan, or the scan would find this very link and keep the
  // publisher.
  CO_TRY_VOID(co_await table_.remove(extension_link_key(extension_name)));
  if (linked) co_return co_await remove_orphan_publisher_locked(std::move(*linked));
  co_return Result<void>();
}

runtime::Task<Result<void>> Storage::remove_orphan_publisher(std::string publisher_id) const {
  runtime::AsyncMutex::Guard guard = co_await lock_->lock();
  co_return co_await remove_orphan_publisher_locked(std::move(publisher_id));
}

// Takes no lock itself: the caller must hold it for the whole call. Code that does not hold it
// goes through remove_orphan_publisher.
runtime::Task<Result<void>> Storage::remove_orphan_publisher_locked(std::string publisher_id) const {
  // Rows are fetched as plain JSON and decoded one by one, so a row that is not an entry can be
  // skipped without failing the whole fetch.
  CO_TRY(std::vector<nlohmann::json> values, co_await table_.values<nlohmann::json>());
  for (const auto& value : values) {
    auto read = with_context(read_entry_value(value), "store-cli-extensions-publishers-entry-deserialization-error");
    if (!read) {
      ignore_error(read, "a value that is not an entry names no publisher");
      continue;
    }
    const auto* link = std::get_if<entry::ExtensionLink>(&*read);
    // One link that names the id is enough to keep the publisher; the call then succeeds without
    // deleting anything.
    if (link && link->publisher_id == publisher_id) co_return Result<void>();
  }
  co_return co_await table_.remove(publisher_key(publisher_id));
}

}  // namespace quenlo::features::ext::storage_publishers
