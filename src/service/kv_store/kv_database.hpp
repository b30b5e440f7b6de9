#pragma once
// The encrypted key-value database that holds every feature's non-relational
// state, one table per store. It is opened on first use (once, however many
// tasks ask at the same time) and made again when it turns out unusable.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/secure_storage/fwd.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "service/sql/pool.hpp"

namespace quenlo::service::kv_store {

class KvStore;
class ReadCache;

// The directory of the database files, under the application's local data
// directory (the setup hook resolves it).
inline constexpr std::string_view kDatabasesDir = "databases_sqlite";

// Sends an error event (id and error chain) to the analytics tracker.
using ErrorReporter = std::function<void(std::string_view id, const Error& error)>;

// True for a lower-case ASCII letter followed by lower-case ASCII letters,
// digits and underscores. Such names go into SQL text unescaped.
bool is_valid_table_name(std::string_view name);

// Copies share one database and one pool.
class KvDatabase {
 public:
  struct Dependencies {
    // The passphrase holder shared with the other database.
    sql::encryption_key::DatabaseEncryptionKey passphrase;
    std::shared_ptr<const secure_storage::SecureStorage> secure_storage;
    // Where "kv-store-sqlite-recreate-before-retry" is reported; may be empty.
    ErrorReporter report_error;
  };

  // The database at an absolute path, resolved by the caller. Nothing is
  // opened here.
  KvDatabase(std::string path, bool statement_logging, Dependencies deps);

  const std::string& path() const;
  bool statement_logging() const;

  // The pool (one connection), opened on the first call. When the passphrase
  // cannot be had, the call fails and no file is touched. When the database is
  // unusable (not a database, a key that does not fit, corrupt, a failed
  // integrity check), the error is reported, the files are set aside and the
  // database is opened once more: an earlier set-aside copy that the key
  // opens comes back, otherwise a new one is made (sql::init::open_or_set_aside).
  // Any other failure (busy, full disk, permissions) is returned as it is. A
  // failed call leaves nothing behind, so the next one starts again.
  runtime::Task<Result<sql::Pool>> pool() const;
  // One attempt to open the database and check its integrity; no recreate.
  runtime::Task<Result<sql::Pool>> connect() const;

  // The handle of one table; a refused name fails with
  // "kv-store-invalid-table-name <name>".
  Result<KvStore> table(std::string_view name) const;

  // While the program starts, its stores create their tables in a fixed
  // order. From hold_tables_until_created() until release_tables(), an
  // operation on a table that has not been created yet waits for its
  // creation (however it ends) instead of failing on a missing table.
  void hold_tables_until_created() const;
  void release_tables() const;

 private:
  friend class KvStore;
  struct State;
  // The pool, once the table is ready to be used (see hold_tables_until_created).
  runtime::Task<Result<sql::Pool>> pool_for(std::string table) const;
  // Its creation ended, however.
  void table_created(const std::string& table) const;
  // What the tables read, while the file is unchanged.
  ReadCache& read_cache() const;
  static runtime::Task<Result<std::string>> passphrase(std::shared_ptr<State> s);
  static runtime::Task<Result<sql::Pool>> open(std::shared_ptr<State> s, std::string passphrase);
  static runtime::Task<Result<void>> open_into(std::shared_ptr<State> s, std::string passphrase,
                                              std::shared_ptr<std::optional<sql::Pool>> out);
  static runtime::Task<Result<sql::Pool>> open_or_recreate(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace quenlo::service::kv_store
