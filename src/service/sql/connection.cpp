#include "service/sql/connection.hpp"

#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>

namespace quenlo::service::sql {

// ---------------------------------------------------------------- statement log

namespace {

// Guards `sink`, which every connection in the process shares.
std::mutex sink_mutex;
StatementLogSink sink;  // empty: standard error

void log_statement(std::string_view line) {
  StatementLogSink current;
  {
    std::lock_guard lk(sink_mutex);
    // The sink is copied and called outside the lock, so it may itself call set_statement_log_sink
    // without deadlock, and a slow sink does not block other threads here.
    current = sink;
  }
  if (current) current(line);
  else std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

void set_statement_log_sink(StatementLogSink s) {
  std::lock_guard lk(sink_mutex);
  sink = std::move(s);
}

// Context of SQLite's trace hook. SQLite keeps a raw pointer to it, so it must stay at one address
// until the database is closed.
struct Connection::Trace {
  bool quiet = false;  // set while the connection tests itself
  std::chrono::nanoseconds slow_threshold;

  static int callback(unsigned type, void* ctx, void* p, void* x) {
    auto* t = static_cast<Trace*>(ctx);
    if (t->quiet) return 0;
    if (type == SQLITE_TRACE_STMT) {
      // x is the statement's text with its placeholders, not the bound values.
      log_statement(std::string("sql: ") + static_cast<const char*>(x));
    } else if (type == SQLITE_TRACE_PROFILE) {
      // For a profile event p is the statement and x points to its run time in nanoseconds:
      // 1,500,000,000 is logged as 1500 ms once it reaches the threshold.
      const auto elapsed = std::chrono::nanoseconds(*static_cast<sqlite3_int64*>(x));
      if (elapsed >= t->slow_threshold) {
        const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        log_statement("sql slow statement (" +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
                      " ms): " + (text ? text : ""));
      }
    }
    return 0;
  }
};

// ---------------------------------------------------------------- statements

// Least recently used prepared statements of one connection.
struct Connection::Cache {
  std::size_t capacity = 0;
  std::list<std::pair<std::string, sqlite3_stmt*>> order;  // most recent first
  // Keys are views into the strings held by `order`. List nodes never move, so views and iterators
  // stay valid when an entry is spliced to the front.
  std::unordered_map<std::string_view, decltype(order)::iterator> index;

  ~Cache() { clear(); }
  void clear() {
    for (auto& [sql, stmt] : order) sqlite3_finalize(stmt);
    index.clear();
    order.clear();
  }
  sqlite3_stmt* find(std::string_view sql) {
    auto it = index.find(sql);
    if (it == index.end()) return nullptr;
    // Marks the statement as most recently used by relinking its node; nothing is copied and
    // `it->second` stays valid.
    order.splice(order.begin(), order, it->second);
    return it->second->second;
  }
  void insert(std::string_view sql, sqlite3_stmt* stmt) {
    order.emplace_front(std::string(sql), stmt);
    // The key must view the stored copy, not the caller's `sql`, which may be gone by the next
    // lookup.
    index.emplace(order.front().first, order.begin());
    while (order.size() > capacity) {
      // The index entry goes first, while the string its key views still exists. With capacity 2
      // and A then B stored, adding C drops A, unless A was looked up after B went in.
      index.erase(order.back().first);
      sqlite3_finalize(order.back().second);
      order.pop_back();
    }
  }
};

// Holds a statement for the length of one use. An owned one is finalized at the end; a cached one
// is only reset and its bindings cleared, ready for the next caller.
class Connection::Statement {
 public:
  Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  // The source is left with null, so its destructor does nothing and the statement is released
  // once.
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (!stmt_) return;
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else {
      // Resetting ends the run, so a partly read query does not keep its read lock. Clearing the
      // bindings then drops pointers to parameters that the caller may free.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  bool owned_;
};

namespace {

// Tells whether only blanks and semicolons follow a statement: the rest of "SELECT 1; " passes,
// that of "SELECT 1; SELECT 2" does not.
bool only_space(const char* p, const char* end) {
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  return true;
}

// Copies one column of the current row, choosing the type by the value's own storage class, since
// SQLite columns can mix types. The copy is needed because SQLite's pointers last only until the
// next step or reset.
Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The byte count is read after the text, as the text call may convert the value to UTF-8
      // first. Taking the length from SQLite keeps embedded zero bytes.
      return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return Blob{std::vector<std::uint8_t>(data, data + n)};
    }
    default:
      // SQL NULL.
      return std::monostate{};
  }
}

// Built once per result and shared by its rows, so the names are not copied for each row.
std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names->emplace_back(name ? name : "");
  }
  return names;
}

Row read_row(sqlite3_stmt* stmt, const std::shared_ptr<const std::vector<std::string>>& names) {
  std::vector<Value> values;
  values.reserve(names->size());
  for (int i = 0; i < static_cast<int>(names->size()); ++i) values.push_back(column_value(stmt, i));
  return Row(names, std::move(values));
}

}  // namespace

// ---------------------------------------------------------------- connection

Connection::Connection(sqlite3* db, const ConnectOptions& options)
    : db_(db), cache_(std::make_unique<Cache>()), trace_(std::make_unique<Trace>()) {
  cache_->capacity = options.statement_cache_capacity;
  trace_->slow_threshold = options.slow_statement_threshold;
  sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
  // SQLite gets the heap object's address, which does not change. Without log_statements no hook
  // is installed, and slow statements go unreported too.
  if (options.log_statements)
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &Trace::callback, trace_.get());
}

Connection::~Connection() {
  // Cached statements are finalized first: with any left, sqlite3_close_v2 would only mark the
  // handle and keep the database open until the last one is gone.
  cache_->clear();
  sqlite3_close_v2(db_);
}

// Must run before another call on this handle, which could replace the stored code and message.
// `code` serves only when the handle itself records no error.
Error Connection::last_error(int code) const {
  const int extended = sqlite3_extended_errcode(db_);
  return sqlite_error(extended != SQLITE_OK ? extended : code, sqlite3_errmsg(db_));
}

Result<std::unique_ptr<Connection>> Connection::open(const ConnectOptions& options) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the handle, so two threads must not use one
  // connection at the same time. EXRESCODE makes calls return extended result codes.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                    (options.create_if_missing ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(options.path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still leave a handle. Its message is read before the handle is closed, and
    // without one the text comes from the result code alone.
    Error e = sqlite_error(db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(e).context("sql-open path=" + options.path));
  }
  // From here the connection owns the handle, so every early return below closes it.
  std::unique_ptr<Connection> conn(new Connection(db, options));

  // WebKitGTK brings the system's plain SQLite into the process; make sure the
  // encrypting library is the one answering.
  std::optional<Row> version = TRY_CTX(conn->fetch_optional("PRAGMA cipher_version"), "sql-cipher-version");
  if (!version || !version->get<std::string>(std::size_t{0}).value_or("").size())
    return fail("sql-cipher-missing: the SQL library in use does not encrypt");

  if (options.key) {
    if (options.key->empty()) return fail("sql-key-empty: an empty passphrase would leave the database unencrypted");
    const int krc = sqlite3_key_v2(db, "main", options.key->data(), static_cast<int>(options.key->size()));
    if (krc != SQLITE_OK) return fail(conn->last_error(krc).context("sql-key"));
  }
  // Applied in the order given; the first failure abandons the connection.
  for (const auto& [name, value] : options.pragmas) {
    TRY_CTX(conn->execute_batch("PRAGMA " + name + " = " + value), "sql-pragma " + name);
  }
  return conn;
}

// Returns a statement bound and ready to step. Text and blobs are bound without copying, so
// `params` must outlive the returned guard; the execute and fetch methods ensure this by finishing
// with it before they return.
Result<Connection::Statement> Connection::prepare(std::string_view sql, std::span<const Value> params, bool cache) {
  sqlite3_stmt* stmt = cache ? cache_->find(sql) : nullptr;
  if (!stmt) {
    const char* tail = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for a long time.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
    if (rc != SQLITE_OK) return fail(last_error(rc));
    // SQLite reports success with no statement for input holding only blanks or comments.
    if (!stmt) return fail("sql-empty-statement");
    if (tail && !only_space(tail, sql.data() + sql.size())) {
      sqlite3_finalize(stmt);
      return fail("sql-multiple-statements: use execute_batch");
    }
    if (cache) cache_->insert(sql, stmt);
  }
  // Guarded before the checks below, so a wrong count or failed bind also leaves a cached
  // statement reset and cleared.
  Statement guard(stmt, !cache);
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size()))
    return fail("sql-parameter-count expected=" + std::to_string(expected) + " given=" + std::to_string(params.size()));
  for (int i = 0; i < expected; ++i) {
    const Value& v = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    // SQLite numbers parameters from 1, the span from 0. A value that is none of the four types
    // binds as NULL.
    if (const auto* n = std::get_if<std::int64_t>(&v)) rc = sqlite3_bind_int64(stmt, i + 1, *n);
    else if (const auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt, i + 1, *d);
    else if (const auto* s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    else if (const auto* b = std::get_if<Blob>(&v))
      rc = sqlite3_bind_blob64(stmt, i + 1, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
    else rc = sqlite3_bind_null(stmt, i + 1);
    if (rc != SQLITE_OK) return fail(last_error(rc));
  }
  return guard;
}

Result<std::uint64_t> Connection::execute(std::string_view sql, std::span<const Value> params) {
  auto stmt = TRY(prepare(sql, params, true));
  while (true) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    // The error is built before the guard's destructor resets the statement. Rows are stepped over
    // and dropped, so a statement that returns some still runs to its end.
    if (rc != SQLITE_ROW) return fail(last_error(rc));
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

Result<std::vector<Row>> Connection::fetch_all(std::string_view sql, std::span<const Value> params) {
  auto stmt = TRY(prepare(sql, params, true));
  auto names = column_names(stmt.get());
  std::vector<Row> rows;
  while (true) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(last_error(rc));
    rows.push_back(read_row(stmt.get(), names));
  }
  return rows;
}

// Steps once, so further rows are never read: a query matching three rows yields the first. The
// row is copied out before the guard resets the statement.
Result<std::optional<Row>> Connection::fetch_optional(std::string_view sql, std::span<const Value> params) {
  auto stmt = TRY(prepare(sql, params, true));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<Row>();
  if (rc != SQLITE_ROW) return fail(last_error(rc));
  return std::optional<Row>(read_row(stmt.get(), column_names(stmt.get())));
}

Result<Row> Connection::fetch_one(std::string_view sql, std::span<const Value> params) {
  auto row = TRY(fetch_optional(sql, params));
  if (!row) return fail("sql-no-rows");
  return std::move(*row);
}

// Each statement is compiled only after the one before it has run, so it may use a table that one
// created. No transaction is opened here: on failure the earlier statements keep their effect
// unless the caller opened one.
Result<void> Connection::execute_batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, p, static_cast<int>(end - p), 0, &raw, &tail);
    if (rc != SQLITE_OK) return fail(last_error(rc));
    if (!raw) break;  // only white space or comments left
    Statement stmt(raw, true);
    while (true) {
      const int s = sqlite3_step(raw);
      if (s == SQLITE_DONE) break;
      if (s != SQLITE_ROW) return fail(last_error(s));
    }
    // SQLite sets the tail just past the statement it compiled: after "A;" in "A; B" the next
    // round starts at " B".
    p = tail;
  }
  return {};
}

// SQLite leaves autocommit mode while an explicit transaction is open, so false means one is
// pending.
bool Connection::in_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// Makes a connection fit for its next use: rolls back a transaction left open, then checks that a
// trivial query answers. Uncommitted work is lost.
Result<void> Connection::ping() {
  trace_->quiet = true;
  // Turns tracing back on at every return, including those inside the macros.
  struct Loud {
    Trace* t;
    ~Loud() { t->quiet = false; }
  } loud{trace_.get()};
  if (!in_autocommit()) {
    ignore_error(execute_batch("ROLLBACK"), "a failed rollback leaves the transaction open, checked next");
    // The transaction state decides, not the result of ROLLBACK: if one is still open the
    // connection must not be reused.
    if (!in_autocommit()) return fail("sql-connection-stuck-in-transaction");
  }
  auto row = TRY(fetch_one("SELECT 1"));
  if (row.get<std::int64_t>(std::size_t{0}).value_or(0) != 1) return fail("sql-connection-test-failed");
  return {};
}

}  // namespace quenlo::service::sql
