/*
 * Writes batches of debug traces to the database and reads back the little the writer and the web
 * UI need. upsert_traces hands the whole batch to one pooled connection, where insert_all widens
 * the page cache, runs one transaction and reports its outcome. Two layers of Result keep a
 * failure to get a connection apart from a failure inside the transaction, so each error gets its
 * context once.
 */
#include "features/ext/sql/debug_traces/store.hpp"

#include <utility>

#include "features/ext/sql/database.hpp"
#include "service/sql/pool.hpp"
#include "service/sql/row.hpp"

namespace quenlo::features::ext::sql::debug_traces {
namespace {

namespace sq = service::sql;
using engine::debug_traces::DebugTrace;

// A repeated id updates the existing row in place, so when one batch holds the same id twice, the
// later trace wins.
constexpr std::string_view kUpsert =
    "INSERT INTO debug_traces (id, timestamp, job_id, input_file_path, extension_name, event) "
    "VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET "
    "timestamp = excluded.timestamp, job_id = excluded.job_id, input_file_path = excluded.input_file_path, "
    "extension_name = excluded.extension_name, event = excluded.event";

// The outer error: no connection (the transaction never began); the inner:
// the transaction's own outcome.
// The round's inserts touch seven trees: a wider page cache keeps their
// upper pages while it runs, and the connection goes back to the pool with
// the pool's small one.
class WiderCache {
 public:
  explicit WiderCache(sq::Connection& conn) : conn_(conn) {
    Result<void> widened = conn_.execute_batch(std::string("PRAGMA cache_size = ").append(kWriterCacheSize));
    ignore_error(widened, "only speed is at stake");
  }
  ~WiderCache() {
    Result<void> narrowed = conn_.execute_batch(std::string("PRAGMA cache_size = ").append(kPoolCacheSize));
    ignore_error(narrowed, "only memory is at stake");
  }
  WiderCache(const WiderCache&) = delete;
  WiderCache& operator=(const WiderCache&) = delete;

 private:
  sq::Connection& conn_;
};

Result<Result<void>> insert_all(sq::Connection& conn, const std::vector<DebugTrace>& traces) {
  const WiderCache cache(conn);
  Result<void> begun = with_context(conn.execute_batch("BEGIN"), "debug-trace-insert-pool-tx-begin");
  // This becomes the inner result, which already carries its context; upsert_traces adds the same
  // context only to an outer failure.
  if (!begun) return begun;
  for (const DebugTrace& t : traces) {
    const sq::Value params[] = {
        t.id, t.timestamp, t.job_id, t.input_file_path,
        t.extension_name ? sq::Value(*t.extension_name) : sq::Value(std::monostate{}), t.event};
    if (Result<std::uint64_t> done = conn.execute(kUpsert, params); !done) {
      ignore_error(conn.execute_batch("ROLLBACK"), "the insert's own failure is returned");
      // The explicit Result<void> makes this the inner outcome; a bare std::unexpected would
      // become the outer error and gain a second, wrong context.
      return Result<void>(std::unexpected(std::move(done).error().context("debug-trace-insert-inside-tx")));
    }
  }
  if (Result<void> committed = conn.execute_batch("COMMIT"); !committed) {
    // A COMMIT refused as busy leaves the transaction open, and the connection would return to the
    // pool inside it. When SQLite has already ended the transaction, there is nothing to roll
    // back.
    if (!conn.in_autocommit()) ignore_error(conn.execute_batch("ROLLBACK"), "the commit's own failure is returned");
    return Result<void>(std::unexpected(std::move(committed).error().context("debug-trace-insert-pool-tx-commit")));
  }
  return Result<void>{};
}

}  // namespace

runtime::Task<Result<void>> upsert_traces(const Database& database, std::vector<DebugTrace> traces) {
  CO_TRY_CTX(sq::Pool pool, co_await database.pool(), "debug-trace-insert-pool");
  // The closure owns the batch, so the job does not depend on this coroutine's parameter.
  auto job = [traces = std::move(traces)](sq::Connection& conn) { return insert_all(conn, traces); };
  CO_TRY_CTX(Result<void> outcome, co_await pool.with_connection(std::move(job)), "debug-trace-insert-pool-tx-begin");
  co_return outcome;
}

runtime::Task<Result<std::optional<std::string>>> last_trace_id(const Database& database) {
  CO_TRY_CTX(sq::Pool pool, co_await database.pool(), "debug-trace-last-id-pool");
  // An aggregate without GROUP BY gives one row even for an empty table, with a null id; hence
  // fetch_one and the optional below. This is the largest id, not the id of the latest timestamp.
  CO_TRY_CTX(sq::Row row, co_await pool.fetch_one("SELECT max(id) AS id FROM debug_traces"), "debug-trace-last-id");
  CO_TRY_CTX(std::optional<std::string> id, row.get<std::optional<std::string>>("id"), "debug-trace-last-id");
  co_return id;
}

Result<Dto> entity_to_dto(const DebugTraceEntity& entity) {
  engine::debug_traces::InnerEvent event =
      TRY_CTX(engine::debug_traces::InnerEvent::deserialize_json(entity.event), "debug-trace-entity-to-dto");
  return Dto{entity.id,          entity.timestamp,      entity.job_id, entity.input_file_path,
             entity.extension_name, std::move(event)};
}

}  // namespace quenlo::features::ext::sql::debug_traces
