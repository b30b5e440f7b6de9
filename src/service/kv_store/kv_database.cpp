/*
 * Opens one encrypted SQLite pool per database and shares it, with the read cache and the table
 * gates, among all copies of the handle through one State. A table operation goes through
 * pool_for, which may wait for the table's creation, then pool, which runs open_or_recreate inside
 * a once-cell. That fetches the passphrase first and then lets the recovery helper call open,
 * which connects and checks integrity. The steps are static coroutines that hold the State
 * themselves, so they do not depend on the handle that started them.
 */
#include "service/kv_store/kv_database.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "service/kv_store/kv_store.hpp"
#include "service/kv_store/read_cache.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/init.hpp"

namespace quenlo::service::kv_store {

// The empty check comes first because name[0] is read next. "a_1" passes; "1a", "_a", "A" and
// "a-b" do not. KvStore puts the name between double quotes without escaping, so a quote must
// never get through.
bool is_valid_table_name(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

struct KvDatabase::State {
  std::string path;
  bool statement_logging = false;
  Dependencies deps;
  // Before the pool: it outlives the database's own handles.
  std::unique_ptr<ReadCache> cache;
  runtime::OnceCell<sql::Pool> cell;

  // Guards `holding` and `created`; it is held only for short steps, never across a co_await.
  std::mutex tables_m;
  bool holding = false;
  // A held table's creation; opened when it ends or at the release.
  std::map<std::string, runtime::Ready, std::less<>> created;
};

KvDatabase::KvDatabase(std::string path, bool statement_logging, Dependencies deps) : s_(std::make_shared<State>()) {
  // Built before the next line moves `path` away.
  s_->cache = std::make_unique<ReadCache>(path);
  s_->path = std::move(path);
  s_->statement_logging = statement_logging;
  s_->deps = std::move(deps);
}

const std::string& KvDatabase::path() const { return s_->path; }
bool KvDatabase::statement_logging() const { return s_->statement_logging; }

Result<KvStore> KvDatabase::table(std::string_view name) const {
  if (!is_valid_table_name(name)) return fail("kv-store-invalid-table-name " + std::string(name));
  return KvStore(std::string(name), *this);
}

void KvDatabase::hold_tables_until_created() const {
  std::lock_guard lk(s_->tables_m);
  s_->holding = true;
}

void KvDatabase::release_tables() const {
  std::lock_guard lk(s_->tables_m);
  s_->holding = false;
  // Wakes the operations whose table was never created as well; their own statement then reports
  // the missing table.
  for (auto& [name, ready] : s_->created) ready.set(Result<void>{});
}

ReadCache& KvDatabase::read_cache() const { return *s_->cache; }

void KvDatabase::table_created(const std::string& table) const {
  std::lock_guard lk(s_->tables_m);
  // Adds the entry when nobody waits yet, so an operation that comes later during the hold finds
  // it set and goes on at once.
  s_->created[table].set(Result<void>{});
}

// KvStore::create_table calls pool() instead: during a hold it would wait here for the creation it
// is itself to perform.
runtime::Task<Result<sql::Pool>> KvDatabase::pool_for(std::string table) const {
  std::optional<runtime::Ready> creation;
  {
    std::lock_guard lk(s_->tables_m);
    // Copied out under the lock and awaited after it, because table_created needs the same mutex
    // to end the wait.
    if (s_->holding) creation = s_->created[table];
  }
  // Set with a success even when the creation failed: the table is missing
  // then, and the operation says so itself.
  if (creation) MUST(co_await creation->wait());
  co_return co_await pool();
}

runtime::Task<Result<std::string>> KvDatabase::passphrase(std::shared_ptr<State> s) {
  // Named, not a temporary of the co_await: GCC 12 destroys such lambdas twice.
  auto job = [s]() -> Result<std::string> {
    if (!s->deps.secure_storage) return fail("secure-storage-missing");
    return s->deps.passphrase.get_or_create(*s->deps.secure_storage);
  };
  CO_TRY_CTX(std::string key, co_await runtime::spawn_blocking(std::move(job)), "kv-store-sqlite-encryption-key");
  co_return std::move(key);
}

runtime::Task<Result<sql::Pool>> KvDatabase::open(std::shared_ptr<State> s, std::string passphrase) {
  // A negative cache_size counts KiB, so -8192 is 8 MiB, the same as the 8388608 bytes of
  // mmap_size.
  sql::ConnectOptions options{
      .path = s->path,
      .create_if_missing = true,
      .key = std::move(passphrase),
      .pragmas = {{"journal_mode", "WAL"},
                  {"foreign_keys", "ON"},
                  {"synchronous", "NORMAL"},
                  {"temp_store", "MEMORY"},
                  {"cache_size", "-8192"},
                  {"mmap_size", "8388608"}},
      .log_statements = s->statement_logging,
  };
  CO_TRY_CTX(sql::Pool pool, co_await sql::Pool::connect(std::move(options), sql::PoolOptions{.max_connections = 1}),
             "kv-store-sqlite-connect");

  Result<sql::Row> row = co_await pool.fetch_one("PRAGMA integrity_check");
  // A failed query and a bad verdict stay apart: the first keeps its own error, the second is a
  // text other than "ok".
  Result<std::string> verdict = row ? row->get<std::string>(std::size_t{0}) : std::unexpected(std::move(row).error());
  if (verdict && *verdict == "ok") {
    // The check read every page: the cache lets them go and fills with what is used.
    Result<void> shrunk = co_await pool.execute_batch("PRAGMA shrink_memory");
    ignore_error(shrunk, "only memory is at stake");
    co_return pool;
  }
  // Closed before the error is returned, since the caller may then move the database files aside.
  co_await pool.close();
  // Returns the query's own error if there was one; otherwise the verdict text ends up in the
  // corruption error below.
  CO_TRY(std::string failed, std::move(verdict));
  co_return std::unexpected(sql::corrupt_database_error("kv-store-sqlite-integrity-check-failed " + failed));
}

runtime::Task<Result<void>> KvDatabase::open_into(std::shared_ptr<State> s, std::string passphrase,
                                                  std::shared_ptr<std::optional<sql::Pool>> out) {
  CO_TRY(sql::Pool pool, co_await open(std::move(s), std::move(passphrase)));
  *out = std::move(pool);
  co_return Result<void>{};
}

runtime::Task<Result<sql::Pool>> KvDatabase::open_or_recreate(std::shared_ptr<State> s) {
  // Fetched before the recovery starts, so a passphrase failure cannot lead to the files being set
  // aside.
  CO_TRY(std::string key, co_await passphrase(s));
  // The open callback returns only success or failure, so the pool comes back through this shared
  // slot. A later attempt overwrites it.
  auto opened = std::make_shared<std::optional<sql::Pool>>();
  sql::init::Recovery recovery{
      .path = s->path,
      .key = key,
      .open = [s, key, opened] { return open_into(s, key, opened); },
      // Only a database that cannot be used is set aside: a busy or locked
      // file, a full disk or a permission problem may pass.
      .unusable = [](const Error& e) { return sql::is_unusable_database(e); },
      .report = [s](const Error& e) {
        if (s->deps.report_error) s->deps.report_error("kv-store-sqlite-recreate-before-retry", e);
      },
      .release = {},
      .set_aside_context = "kv-store-sqlite-remove-files-before-retry",
      .retry_context = "kv-store-sqlite-retry-after-recreate",
  };
  CO_TRY_VOID(co_await sql::init::open_or_set_aside(std::move(recovery)));
  co_return std::move(**opened);
}

runtime::Task<Result<sql::Pool>> KvDatabase::pool() const {
  auto s = s_;
  auto init = [s] { return open_or_recreate(s); };
  CO_TRY(std::shared_ptr<sql::Pool> pool, co_await s->cell.get_or_try_init(std::move(init)));
  co_return *pool;
}

// Bypasses the once-cell: each call opens a pool of its own, which pool() neither sees nor reuses.
runtime::Task<Result<sql::Pool>> KvDatabase::connect() const {
  auto s = s_;
  CO_TRY(std::string key, co_await passphrase(s));
  co_return co_await open(s, std::move(key));
}

}  // namespace quenlo::service::kv_store
