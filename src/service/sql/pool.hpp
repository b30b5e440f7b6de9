#pragma once
// A pool of connections for tasks. Connections are handed out in the order the
// tasks asked (a task waits up to acquire_timeout), tested before they are
// handed out, and every statement runs on the runtime's blocking pool.
//
//   sql::PoolOptions limits{.max_connections = 1};
//   auto pool = co_await sql::Pool::connect(options, limits);
//   std::vector<sql::Value> params{key};   // named: the GCC 12 rules in runtime/task.hpp
//   auto rows = co_await pool->fetch_all("SELECT value FROM t WHERE key = ?", std::move(params));
//   auto count = [](sql::Connection& c) { return c.execute("..."); };
//   auto n = co_await pool->with_connection(count);
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "service/sql/connection.hpp"
#include "service/sql/row.hpp"

namespace quenlo::service::sql {

struct PoolOptions {
  std::uint32_t max_connections = 10;
  // How long a task waits for a connection before it fails with "sql-pool-timed-out".
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  // An idle connection older than this is closed instead of handed out.
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::minutes(10);
  // A connection older than this is replaced.
  std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::minutes(30);
  // Connection::ping before a connection is handed out; a failing one is replaced.
  bool test_before_acquire = true;
};

namespace detail {

struct PoolState;
using Clock = std::chrono::steady_clock;

// A connection (or the right to open one) taken from the pool. Giving it
// back happens when it is released or destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn, Clock::time_point created,
        Clock::time_point idle_since);
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  // Blocking: opens the connection, or checks and if need be replaces the one held.
  Result<Connection*> ready();
  // Blocking (a connection may be closed here).
  void release();

 private:
  Result<Connection*> reopen();
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Connection> conn_;
  Clock::time_point created_;
  Clock::time_point idle_since_;
};

template <class R>
struct flatten {
  using type = Result<R>;
};
template <class T>
struct flatten<Result<T>> {
  using type = Result<T>;
};

}  // namespace detail

class Pool {
 public:
  // A new pool whose first connection is open (so a wrong key or a broken file
  // shows here). On failure nothing stays open.
  static runtime::Task<Result<Pool>> connect(ConnectOptions options, PoolOptions pool_options = {});

  // Runs f(Connection&) on the blocking pool with a connection of this pool.
  // f returns R or Result<R>; the result is Result<R>.
  template <class F>
  runtime::Task<typename detail::flatten<std::invoke_result_t<F&, Connection&>>::type> with_connection(F f) const {
    using Out = typename detail::flatten<std::invoke_result_t<F&, Connection&>>::type;
    CO_TRY(detail::Lease lease, co_await acquire());
    // Named, not a temporary of the co_await: GCC 12 destroys such lambdas twice.
    auto job = [lease = std::move(lease), f = std::move(f)]() mutable -> Out {
          Connection* conn = TRY(lease.ready());
          if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
            f(*conn);
            lease.release();
            return {};
          } else {
            Out out = f(*conn);
            lease.release();
            return out;
          }
        };
    co_return co_await runtime::spawn_blocking(std::move(job));
  }

  runtime::Task<Result<std::uint64_t>> execute(std::string sql, std::vector<Value> params = {}) const;
  runtime::Task<Result<std::vector<Row>>> fetch_all(std::string sql, std::vector<Value> params = {}) const;
  runtime::Task<Result<std::optional<Row>>> fetch_optional(std::string sql, std::vector<Value> params = {}) const;
  runtime::Task<Result<Row>> fetch_one(std::string sql, std::vector<Value> params = {}) const;
  runtime::Task<Result<void>> execute_batch(std::string sql) const;

  // Refuses new requests ("sql-pool-closed"), fails the tasks still waiting,
  // and returns once every connection has come back and been closed.
  runtime::Task<void> close() const;
  bool is_closed() const;

  // Open connections, in use or idle; idle ones.
  std::size_t size() const;
  std::size_t num_idle() const;
  // Tasks waiting for a connection.
  std::size_t num_waiting() const;
  const ConnectOptions& connect_options() const;

  friend bool operator==(const Pool& a, const Pool& b) { return a.s_ == b.s_; }

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> s) : s_(std::move(s)) {}
  runtime::Task<Result<detail::Lease>> acquire() const;
  std::shared_ptr<detail::PoolState> s_;
};

}  // namespace quenlo::service::sql
