/*
 * Owns the encrypted SQLite database of the extensions: where it lies, how it is opened, checked
 * and migrated, and when it is made again. Copies of a Database share one slot that holds the
 * current pool. Initialisation fetches the passphrase, opens the file through a recovery routine
 * and stores the pool only after the integrity check and the migrations have passed. Callers
 * asking for the pool wait for that outcome if an initialisation was announced beforehand;
 * otherwise they fail at once when no pool is there. The row readers at the end turn query results
 * into entities.
 */
#include "features/ext/sql/database.hpp"

#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "corvane/path.hpp"
#include "features/ext/sql/embedded_migrations.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/error.hpp"
#include "service/sql/init.hpp"
#include "service/sql/row.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext::sql {
namespace {

namespace sq = service::sql;
using migrator::Migration;
using migrator::MigrationType;

// Looks the script up by exact file name. A missing one aborts the process, since a migration list
// with a gap could not be applied correctly.
std::string embedded(std::string_view file_name) {
  for (const auto& script : detail::embedded_scripts())
    if (script.file_name == file_name) return std::string(script.bytes);
  // The list below and the files of migrations/ are kept together.
  std::fprintf(stderr, "migration script %.*s was not compiled in\n", static_cast<int>(file_name.size()),
               file_name.data());
  std::abort();
}

// Failures that may pass: the file is worth keeping, so nothing is remade.
bool is_transient(const Error& error) {
  const sq::SqlError* e = error.find<sq::SqlError>();
  if (!e) return false;
  switch (e->primary_code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

// The failures after which the database is made again: a file that cannot be
// used, or a schema that does not match the migrations.
bool should_recreate(const Error& error) {
  // An unusable file is decisive by itself. A migration error counts only if no passing cause lies
  // in it: one that carries SQLITE_BUSY keeps the file, one without any SQL error leads to a new
  // database.
  if (sq::is_unusable_database(error)) return true;
  return error.find<migrator::MigrateError>() != nullptr && !is_transient(error);
}

}  // namespace

const std::vector<Migration>& migrations() {
  // Built once, on first use. Each version has an up and a down script under the same number, so a
  // new version needs both entries here and both files compiled in.
  static const std::vector<Migration> list = {
      Migration::make(1, "create_jobs_history_table", MigrationType::ReversibleUp,
                      embedded("0001_create_jobs_history_table.up.sql")),
      Migration::make(1, "create_jobs_history_table_revert", MigrationType::ReversibleDown,
                      embedded("0001_create_jobs_history_table.down.sql")),
      Migration::make(2, "create_debug_traces_table", MigrationType::ReversibleUp,
                      embedded("0002_create_debug_traces_table.up.sql")),
      Migration::make(2, "create_debug_traces_table_revert", MigrationType::ReversibleDown,
                      embedded("0002_create_debug_traces_table.down.sql")),
  };
  return list;
}

// Held only to swap or copy the pool handle, never across a wait.
struct Database::Slot {
  std::mutex m;
  std::optional<sq::Pool> pool;
  // The first initialisation's outcome, once somebody said one will run.
  std::optional<runtime::Ready> opened;
  std::shared_ptr<void> writer;
};

Result<Database> Database::create(std::string_view extensions_file_name, std::string_view logging_level,
                                  Dependencies deps) {
  // Joining and resolving sit in one lambda so that a failure of either gets the same outer
  // context. The file name "extensions" gives "extensions.db" inside the databases directory.
  auto resolved = [&]() -> Result<std::string> {
    const std::string db_file = std::string(extensions_file_name) + ".db";
    std::string joined = TRY_CTX(corvane::path::join_string({kDatabasesDir, db_file}), "database-resolve-join-path");
    return with_context(corvane::path::resolve_string(joined, corvane::path::BaseDirectory::AppLocalData),
                        "database-resolve-path");
  }();
  std::string path = TRY_CTX(std::move(resolved), "ext-new-database");
  return Database(std::string(extensions_file_name), std::move(path), logging_level == "trace", std::move(deps));
}

// The slot and the migration list are held by shared pointers, so copying a Database is cheap and
// a pool stored through one copy is seen by the others.
Database::Database(std::string file_name, std::string path, bool statement_logging, Dependencies deps,
                   std::vector<Migration> migrations)
    : file_name_(std::move(file_name)),
      path_(std::move(path)),
      statement_logging_(statement_logging),
      migrations_(std::make_shared<const std::vector<Migration>>(std::move(migrations))),
      deps_(std::move(deps)),
      slot_(std::make_shared<Slot>()) {}

// To be called before anyone asks for the pool, or early callers fail instead of waiting. A
// repeated call keeps the existing Ready, so those already waiting on it are not stranded.
void Database::expect_initialisation() const {
  std::lock_guard lk(slot_->m);
  if (!slot_->opened) slot_->opened.emplace();
}

// Holds its own references: the handle it was asked through may go while it waits.
runtime::Task<Result<sq::Pool>> Database::wait_for_pool(std::shared_ptr<Slot> slot, std::string file_name) {
  std::optional<runtime::Ready> opened;
  {
    std::lock_guard lk(slot->m);
    // A stored pool is handed out without waiting, even while a later initialisation is under way.
    if (slot->pool) co_return *slot->pool;
    opened = slot->opened;
  }
  // Waits on a copy, with the mutex released. If the initialisation failed, its error is what the
  // waiter gets.
  if (opened) CO_TRY_VOID(co_await opened->wait());
  std::lock_guard lk(slot->m);
  // Reached when no initialisation was announced, or when the pool was closed again between the
  // signal and this second lock.
  if (!slot->pool) co_return fail("sql-database-pool-not-initialized " + file_name);
  co_return *slot->pool;
}

runtime::Task<Result<sq::Pool>> Database::pool() const { return wait_for_pool(slot_, file_name_); }

std::shared_ptr<Database> Database::managed(const shell::App& app) { return app.state().get<Database>(); }

Database Database::clone_from_state(const shell::App& app) { return *managed(app); }

// `make` runs under the slot's mutex, so concurrent callers get the same writer. It must not call
// anything that locks this slot again, as the mutex is not recursive. A null result is not
// remembered: the next call runs `make` again.
std::shared_ptr<void> Database::shared_writer(const std::function<std::shared_ptr<void>()>& make) const {
  std::lock_guard lk(slot_->m);
  if (!slot_->writer) slot_->writer = make();
  return slot_->writer;
}

runtime::Task<Result<std::string>> Database::passphrase() const {
  // Named, not a temporary of the co_await: GCC 12 destroys such lambdas twice.
  auto job = [passphrase = deps_.passphrase, storage = deps_.secure_storage]() -> Result<std::string> {
    if (!storage) return fail("secure-storage-missing");
    return passphrase.get_or_create(*storage);
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

runtime::Task<void> Database::close_pool() const {
  std::optional<sq::Pool> old;
  {
    std::lock_guard lk(slot_->m);
    // Emptying the slot first means that new callers no longer receive the pool that is about to
    // close; the closing itself waits, so it happens outside the lock.
    old = std::exchange(slot_->pool, std::nullopt);
  }
  if (old) co_await old->close();
}

namespace {
runtime::Task<Result<void>> apply_migrations(const Database& database, sq::Pool pool) {
  CO_TRY_CTX(migrator::Migrator made, migrator::Migrator::make(migrator::MigrationList(database.migrations())),
             "db-init-apply-migrations-new-migrator");
  made.set_ignore_missing(false).set_locking(true);
  CO_TRY_VOID_CTX(co_await made.run(pool), "db-init-apply-migrations-new-migrator-run");
  co_return Result<void>{};
}
}  // namespace

// Opens, checks, migrates and only then publishes the pool, so callers of pool() do not see a
// database whose check or migrations are unfinished. Until that last step the pool is known only
// here, which is why both failure paths close it themselves: close_pool() could not reach it.
runtime::Task<Result<void>> open_database(Database database, std::string passphrase) {
  // Refers into the coroutine's own parameter, so it stays valid across the waits below.
  const std::string& name = database.file_name();
  sq::ConnectOptions options{
      .path = database.path(),
      .create_if_missing = true,
      // Handed to SQLCipher with sqlite3_key_v2, never as SQL text.
      .key = std::move(passphrase),
      // WAL keeps the file consistent after a crash without a sync per
      // commit; the last commits before a power cut may be lost.
      // Up to ten connections: each keeps a small page cache (the trace
      // writer widens its own while it writes).
      .pragmas = {{"foreign_keys", "ON"},
                  {"journal_mode", "WAL"},
                  {"synchronous", "NORMAL"},
                  {"cache_size", std::string(kPoolCacheSize)}},
      .log_statements = database.statement_logging(),
  };
  // Connections to a local file do not wear out: they are kept, not renewed.
  sq::PoolOptions limits;
  limits.max_lifetime = std::nullopt;
  CO_TRY_CTX(sq::Pool pool, co_await sq::Pool::connect(std::move(options), limits), "sql-sqlite-connect",
             "sql-database-init-open-pool");

  // SQLite answers a sound file with the single row "ok" and otherwise lists problems, of which
  // the first is kept for the message. A failed query or an unreadable value ends up in `verdict`
  // as its error.
  Result<sq::Row> row = co_await pool.fetch_one("PRAGMA integrity_check;");
  Result<std::string> verdict = row ? row->get<std::string>(std::size_t{0}) : std::unexpected(std::move(row).error());
  if (!verdict || *verdict != "ok") {
    co_await pool.close();
    Error e =
        verdict ? sq::corrupt_database_error("sqlite-integrity-check-failed: " + *verdict) : std::move(verdict).error();
    co_return std::unexpected(std::move(e).context("sql-database-init-check-integrity-failed " + name));
  }
  // The check read every page: let them go instead of keeping a full cache.
  Result<void> shrunk = co_await pool.execute_batch("PRAGMA shrink_memory");
  ignore_error(shrunk, "only memory is at stake");

  Result<void> migrated = co_await apply_migrations(database, pool);
  if (!migrated) {
    co_await pool.close();
    co_return std::unexpected(std::move(migrated).error().context("sql-database-init-apply-migrations-failed " + name));
  }

  std::optional<sq::Pool> previous;
  {
    std::lock_guard lk(database.slot_->m);
    // The swap is done under the lock, and a pool from an earlier initialisation is closed after
    // it, because closing waits.
    previous = std::exchange(database.slot_->pool, std::move(pool));
  }
  if (previous) co_await previous->close();
  co_return Result<void>{};
}

runtime::Task<Result<void>> Database::initialise() const {
  // The work is a separate coroutine so that its early returns also come back here: waiters must
  // be woken with a failure as well as with success.
  Result<void> outcome = co_await open_or_recreate();
  std::optional<runtime::Ready> opened;
  {
    std::lock_guard lk(slot_->m);
    opened = slot_->opened;
  }
  if (opened) opened->set(outcome);
  co_return outcome;
}

runtime::Task<Result<void>> Database::open_or_recreate() const {
  // Fetched once, before the file is touched: a passphrase failure returns here and cannot cause
  // the database to be made again.
  CO_TRY_CTX(std::string key, co_await passphrase(), "sql-database-init-encryption-key", "ext-init-database");
  // The callbacks hold this copy, which shares the slot, so releasing through it closes the pool
  // that other handles see.
  const Database self = *this;
  sq::init::Recovery recovery{
      .path = path_,
      .key = key,
      .open = [self, key] { return open_database(self, key); },
      .unusable = [](const Error& e) { return should_recreate(e); },
      .report = [report = deps_.report_error](const Error& e) {
        if (report) report("sql-database-init-recreate-before-retry", e);
      },
      .release = [self] { return self.close_pool(); },
      .set_aside_context = "sql-database-init-remove-files-before-retry " + file_name_,
      .retry_context = "sql-database-init-retry-failed " + file_name_,
  };
  CO_TRY_VOID_CTX(co_await sq::init::open_or_set_aside(std::move(recovery)), "ext-init-database");
  co_return Result<void>{};
}

// ---------------------------------------------------------------- rows

Result<JobEntity> JobEntity::from_row(const sq::Row& row) {
  // Columns are read by name, so their order in the query is free, but the names must match. The
  // first failed read ends the conversion with its error. The optional fields take NULL: a job
  // without an output file has neither output path nor output size.
  JobEntity e;
  e.id = TRY(row.get<std::string>("id"));
  e.time_started = TRY(row.get<std::string>("time_started"));
  e.time_finished = TRY(row.get<std::string>("time_finished"));
  e.status = TRY(row.get<std::string>("status"));
  e.error_details = TRY(row.get<std::optional<std::string>>("error_details"));
  e.extension_name = TRY(row.get<std::string>("extension_name"));
  e.media_type = TRY(row.get<std::string>("media_type"));
  e.input_file_path = TRY(row.get<std::string>("input_file_path"));
  e.input_file_size_bytes = TRY(row.get<std::int64_t>("input_file_size_bytes"));
  e.output_file_path = TRY(row.get<std::optional<std::string>>("output_file_path"));
  e.output_file_size_bytes = TRY(row.get<std::optional<std::int64_t>>("output_file_size_bytes"));
  e.media_presets_global = TRY(row.get<std::string>("media_presets_global"));
  e.media_presets_override = TRY(row.get<std::optional<std::string>>("media_presets_override"));
  return e;
}

namespace debug_traces {

Result<JobInfo> JobInfo::from_row(const sq::Row& row) {
  // A query that computes one of these values must give it the matching alias, such as
  // "min_timestamp".
  JobInfo info;
  info.job_id = TRY(row.get<std::string>("job_id"));
  info.input_file_path = TRY(row.get<std::string>("input_file_path"));
  info.min_timestamp = TRY(row.get<std::string>("min_timestamp"));
  return info;
}

}  // namespace debug_traces

}  // namespace quenlo::features::ext::sql
