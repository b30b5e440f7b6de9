#include "service/kv_store/kv_store.hpp"

#include "service/kv_store/read_cache.hpp"
#include "utils/memory.hpp"

namespace quenlo::service::kv_store {

namespace {

// Statement parameters. (GCC 12 cannot keep a braced list alive across co_await.)
template <class... S>
std::vector<sql::Value> params(S... texts) {
  std::vector<sql::Value> out;
  (out.emplace_back(std::move(texts)), ...);
  return out;
}

// A large value (a licences text) fills the connection's page cache with its
// pages and leaves its copies behind in the allocator: both are let go once it
// is written or read, since nothing reads it again soon. The pages stay on disk.
// Large is what the read cache does not keep either: the many smaller licence
// texts, read at every start, would otherwise fill the page cache together.
runtime::Task<void> let_go_of_large_value(sql::Pool pool) {
  Result<void> shrunk = co_await pool.execute_batch("PRAGMA shrink_memory");
  ignore_error(shrunk, "only memory is at stake");
  utils::give_back_free_memory();
}

}  // namespace

KvStore::KvStore(std::string name, KvDatabase db)
    : name_(std::move(name)), quoted_("\"" + name_ + "\""), db_(std::move(db)) {}

runtime::Task<Result<void>> KvStore::init_table() const {
  Result<void> created = co_await create_table();
  db_.table_created(name_);
  co_return created;
}

runtime::Task<Result<void>> KvStore::create_table() const {
  CO_TRY(sql::Pool pool, co_await db_.pool());
  CO_TRY_VOID_CTX(co_await pool.execute("CREATE TABLE IF NOT EXISTS " + quoted_ +
                                        " (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)"),
                  "kv-store-create-table name=" + name_);
  co_return Result<void>();
}

runtime::Task<Result<std::optional<std::string>>> KvStore::get_text(std::string key) const {
  ReadCache::Ticket ticket;
  if (std::optional<std::optional<std::string>> known = db_.read_cache().value(name_, key, ticket)) co_return *known;
  CO_TRY(sql::Pool pool, co_await db_.pool_for(name_));
  const std::string context = "kv-store-get " + key;
  CO_TRY_CTX(std::optional<sql::Row> row,
             co_await pool.fetch_optional("SELECT value FROM " + quoted_ + " WHERE key = ?", params(key)), context);
  std::optional<std::string> text;
  if (row) {
    CO_TRY_CTX(std::string value, row->get<std::string>("value"), context);
    text = std::move(value);
  }
  db_.read_cache().keep_value(ticket, name_, key, text);
  if (text && text->size() >= kMaxKeptBytes) co_await let_go_of_large_value(pool);
  co_return text;
}

runtime::Task<Result<void>> KvStore::set_text(std::string key, std::string text) const {
  CO_TRY(sql::Pool pool, co_await db_.pool_for(name_));
  const bool large = text.size() >= kMaxKeptBytes;
  Result<std::uint64_t> set =
      co_await pool.execute("INSERT INTO " + quoted_ +
                                " (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                            params(std::move(key), std::move(text)));
  if (large) co_await let_go_of_large_value(pool);
  CO_TRY_VOID_CTX(std::move(set), "kv-store-set");
  co_return Result<void>();
}

runtime::Task<Result<void>> KvStore::remove(std::string key) const {
  CO_TRY(sql::Pool pool, co_await db_.pool_for(name_));
  CO_TRY_VOID_CTX(co_await pool.execute("DELETE FROM " + quoted_ + " WHERE key = ?", params(std::move(key))),
                  "kv-store-delete");
  co_return Result<void>();
}

runtime::Task<Result<bool>> KvStore::has(std::string key) const {
  CO_TRY(sql::Pool pool, co_await db_.pool_for(name_));
  CO_TRY_CTX(sql::Row row,
             co_await pool.fetch_one("SELECT EXISTS(SELECT 1 FROM " + quoted_ + " WHERE key = ?)",
                                     params(std::move(key))),
             "kv-store-has");
  CO_TRY_CTX(bool exists, row.get<bool>(std::size_t{0}), "kv-store-has");
  co_return exists;
}

runtime::Task<Result<std::vector<std::string>>> KvStore::value_texts() const {
  CO_TRY(ReadCache::Rows rows, co_await rows_with_context("kv-store-values"));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  co_return out;
}

runtime::Task<Result<std::vector<std::pair<std::string, std::string>>>> KvStore::entry_texts() const {
  co_return co_await rows_with_context("kv-store-entries");
}

// Every row in the table's own order (a scan in row order, as a scan for the
// values alone gives them).
runtime::Task<Result<ReadCache::Rows>> KvStore::rows_with_context(std::string context) const {
  ReadCache::Ticket ticket;
  if (std::optional<ReadCache::Rows> known = db_.read_cache().rows(name_, ticket)) co_return std::move(*known);
  CO_TRY(sql::Pool pool, co_await db_.pool_for(name_));
  CO_TRY_CTX(std::vector<sql::Row> rows, co_await pool.fetch_all("SELECT key, value FROM " + quoted_), context);
  ReadCache::Rows out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    CO_TRY_CTX(std::string key, row.get<std::string>(std::size_t{0}), context);
    CO_TRY_CTX(std::string text, row.get<std::string>(std::size_t{1}), context);
    out.emplace_back(std::move(key), std::move(text));
  }
  db_.read_cache().keep_rows(ticket, name_, out);
  co_return out;
}

}  // namespace quenlo::service::kv_store
