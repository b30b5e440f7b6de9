#pragma once
// The extensions database: the encrypted SQLite file that holds the jobs
// history and the debug traces, its schema migrations and its pool of
// connections. Built empty by the setup hook, opened once by the
// initialisation task (made again once when it cannot be used), and reached by
// every reader and writer through pool().
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "features/ext/sql/migrator.hpp"
#include "runtime/task.hpp"
#include "service/secure_storage/fwd.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "service/sql/fwd.hpp"
#include "service/sql/pool.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::sql {

// The directory of the database files, under the application's local data directory.
inline constexpr std::string_view kDatabasesDir = "databases_sqlite";

// Page caches in KiB (a negative cache_size): each of the pool's up to ten
// connections keeps a few pages; the trace writer, which inserts into seven
// trees, widens its connection's for the length of a round.
inline constexpr std::string_view kPoolCacheSize = "-1024";
inline constexpr std::string_view kWriterCacheSize = "-4096";

// Sends an error event (id and error chain) to the analytics tracker.
using ErrorReporter = std::function<void(std::string_view id, const Error& error)>;

// The schema, oldest first: each version's up script and its down script. The
// scripts are the files of migrations/, compiled in byte for byte; a shipped
// script must never change, since a changed checksum remakes the database.
const std::vector<migrator::Migration>& migrations();

// Copies share the pool slot and the passphrase holder.
class Database {
 public:
  struct Dependencies {
    // The passphrase holder shared with the key-value database.
    service::sql::encryption_key::DatabaseEncryptionKey passphrase;
    std::shared_ptr<const service::secure_storage::SecureStorage> secure_storage;
    // Where "sql-database-init-recreate-before-retry" is reported; may be empty.
    ErrorReporter report_error;
  };

  // The database "databases_sqlite/<extensions_file_name>.db" under the local
  // data directory; statements are logged only when logging_level is "trace".
  // Nothing is opened here. Fails with "ext-new-database".
  static Result<Database> create(std::string_view extensions_file_name, std::string_view logging_level,
                                 Dependencies deps);
  // The database at an absolute path; `file_name` names it in error texts.
  Database(std::string file_name, std::string path, bool statement_logging, Dependencies deps,
           std::vector<migrator::Migration> migrations = sql::migrations());

  const std::string& file_name() const { return file_name_; }
  const std::string& path() const { return path_; }
  bool statement_logging() const { return statement_logging_; }
  const std::vector<migrator::Migration>& migrations() const { return *migrations_; }

  // Opens the database with the stored passphrase. When that fails because
  // the file cannot be used (not a database, a key that does not fit, a
  // failed integrity check) or its schema does not match the migrations (a
  // half-applied or changed version, an unknown version, a failing script),
  // the failure is reported, the pool is closed, the files are set aside and
  // the database is opened once more: an earlier set-aside copy that the
  // passphrase opens comes back, otherwise it is made empty. A passphrase
  // that cannot be had, or a failure that may pass (busy, locked, full disk,
  // permissions, I/O), touches no file. Errors end in "ext-init-database".
  runtime::Task<Result<void>> initialise() const;

  // Says that initialise() is going to be called: from now on pool() waits
  // for its first outcome instead of failing.
  void expect_initialisation() const;

  // A handle of the installed pool. While an expected initialisation has not
  // ended, it waits for it and then gives its failure, if it failed; a
  // database nobody opens fails with "sql-database-pool-not-initialized
  // <file name>".
  runtime::Task<Result<service::sql::Pool>> pool() const;

  // The value registered as managed state; a lookup before it was registered
  // stops the program.
  static std::shared_ptr<Database> managed(const shell::App& app);
  static Database clone_from_state(const shell::App& app);

  // What a writer of this database keeps for all its copies (the trace
  // writer's queue): made by `make` on the first call, the same object after.
  std::shared_ptr<void> shared_writer(const std::function<std::shared_ptr<void>()>& make) const;

 private:
  friend runtime::Task<Result<void>> open_database(Database database, std::string passphrase);
  struct Slot;
  static runtime::Task<Result<service::sql::Pool>> wait_for_pool(std::shared_ptr<Slot> slot, std::string file_name);
  runtime::Task<Result<void>> open_or_recreate() const;
  runtime::Task<Result<std::string>> passphrase() const;
  // Empties the slot and closes the pool it held, if any.
  runtime::Task<void> close_pool() const;

  std::string file_name_;
  std::string path_;
  bool statement_logging_ = false;
  // Never changed after construction, so copies share it.
  std::shared_ptr<const std::vector<migrator::Migration>> migrations_;
  Dependencies deps_;
  std::shared_ptr<Slot> slot_;
};

// Opens a new pool, checks the file's integrity, applies the migrations and
// installs the pool in the slot, closing the one it replaces. A failure
// before the install closes the new pool and leaves the slot as it was.
runtime::Task<Result<void>> open_database(Database database, std::string passphrase);

// ---------------------------------------------------------------- rows

// One jobs_history row.
struct JobEntity {
  std::string id;
  std::string time_started;
  std::string time_finished;
  std::string status;
  std::optional<std::string> error_details;
  std::string extension_name;
  std::string media_type;
  std::string input_file_path;
  std::int64_t input_file_size_bytes = 0;
  std::optional<std::string> output_file_path;
  std::optional<std::int64_t> output_file_size_bytes;
  std::string media_presets_global;
  std::optional<std::string> media_presets_override;

  static Result<JobEntity> from_row(const service::sql::Row& row);
  bool operator==(const JobEntity&) const = default;
};

namespace debug_traces {

// A job that has traces, with the time of its first one.
struct JobInfo {
  std::string job_id;
  std::string input_file_path;
  std::string min_timestamp;

  static Result<JobInfo> from_row(const service::sql::Row& row);
  bool operator==(const JobInfo&) const = default;
};

}  // namespace debug_traces

}  // namespace quenlo::features::ext::sql
