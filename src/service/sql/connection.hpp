#pragma once
// One SQLCipher connection, used from one thread at a time. Every call blocks:
// tasks reach connections through a Pool, which runs them on the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "service/sql/error.hpp"
#include "service/sql/row.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quenlo::service::sql {

struct ConnectOptions {
  // The database file.
  std::string path;
  bool create_if_missing = true;
  // The passphrase, handed to SQLCipher with sqlite3_key_v2 before anything
  // else reads the file. It never travels in SQL text, so it cannot reach a
  // statement log. Unset: no key. An empty passphrase is refused, because
  // SQLCipher would quietly write a plain database.
  std::optional<std::string> key;
  // Sent as "PRAGMA name = value" on every new connection, in this order,
  // after the key.
  std::vector<std::pair<std::string, std::string>> pragmas;
  // Passes every statement (its text with placeholders, never bound values)
  // and every statement slower than slow_statement_threshold to the statement
  // log sink. Off: no statement is logged.
  bool log_statements = false;
  std::chrono::milliseconds slow_statement_threshold{1000};
  // How long SQLite retries a locked database before answering SQLITE_BUSY.
  std::chrono::milliseconds busy_timeout{5000};
  // Prepared statements kept per connection.
  std::size_t statement_cache_capacity = 100;
};

// Where logged statements go. The program keeps no log file: the default sink
// writes one line per statement to standard error.
using StatementLogSink = std::function<void(std::string_view line)>;
// Null restores the default.
void set_statement_log_sink(StatementLogSink sink);

class Connection {
 public:
  // Opens the file, checks that SQLCipher (not plain SQLite) serves it
  // ("PRAGMA cipher_version"), applies the key and then the pragmas. A key
  // that does not fit the file fails at the first pragma that reads it,
  // with SQLITE_NOTADB ("file is not a database").
  static Result<std::unique_ptr<Connection>> open(const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with bound parameters; the number of rows it changed.
  // Prepared statements are kept on the connection and reused.
  Result<std::uint64_t> execute(std::string_view sql, std::span<const Value> params = {});
  // Every row of one statement.
  Result<std::vector<Row>> fetch_all(std::string_view sql, std::span<const Value> params = {});
  // The first row, if any (the statement is not run further).
  Result<std::optional<Row>> fetch_optional(std::string_view sql, std::span<const Value> params = {});
  // The first row; no row is the error "sql-no-rows".
  Result<Row> fetch_one(std::string_view sql, std::span<const Value> params = {});
  // Several statements without parameters, not cached (scripts, BEGIN, COMMIT).
  Result<void> execute_batch(std::string_view sql);

  // True outside an explicit transaction.
  bool in_autocommit() const;
  // The test before a pooled connection is handed out: ends a transaction that
  // an earlier user left open, then runs a trivial statement (not logged).
  Result<void> ping();

 private:
  explicit Connection(sqlite3* db, const ConnectOptions& options);
  struct Cache;
  // A prepared statement, reset and cleared when the guard ends.
  class Statement;
  Result<Statement> prepare(std::string_view sql, std::span<const Value> params, bool cache);
  Error last_error(int code) const;

  sqlite3* db_;
  std::unique_ptr<Cache> cache_;
  // The trace callback's view of this connection (logging on/off).
  struct Trace;
  std::unique_ptr<Trace> trace_;
};

}  // namespace quenlo::service::sql
