#include "service/sql/pool.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "service/sql/key_derivation.hpp"

namespace quenlo::service::sql {
namespace detail {

namespace asio = boost::asio;

namespace {

// What a waiting task receives.
struct Handover {
  enum class Kind { granted, timed_out, closed } kind = Kind::granted;
  // Granted with a null connection: the right to open one.
  std::unique_ptr<Connection> conn;
  Clock::time_point created;
  Clock::time_point idle_since;
};

// One parked task. Whoever takes it out of the pool's queue (under the pool's
// lock) completes it: the releaser of a connection, close(), or the task
// itself when its deadline passes.
//
// The task parks on a timer, so its handler belongs to Asio: a task still
// parked when the runtime shuts down is destroyed with the io_context and
// releases what it holds (a handler kept here would keep its own frame alive).
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // Parks the task until it is completed or the deadline passes, whichever
  // comes first; at once if it was completed already.
  template <class Handler>
  void park(Handler handler, std::optional<Clock::time_point> deadline);
  void complete(Handover h);
  std::optional<Handover> take();

 private:
  // The timer is not safe across threads: every use of it happens under m_.
  std::mutex m_;
  std::optional<Handover> result_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace

namespace {

std::atomic<std::uint64_t> derivations = 0;

// SQLCipher 4's defaults: PBKDF2-HMAC-SHA512 over the salt that starts the file.
constexpr int kDefaultKdfIterations = 256000;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSaltSize = 16;
using Salt = std::array<unsigned char, kSaltSize>;

// The iteration count the pragmas set; none when a pragma changes the cipher
// in a way this derivation does not follow.
std::optional<int> kdf_iterations(const ConnectOptions& options) {
  int iterations = kDefaultKdfIterations;
  for (const auto& [name, value] : options.pragmas) {
    if (name == "kdf_iter") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), iterations);
      if (ec != std::errc() || end != value.data() + value.size() || iterations <= 0) return std::nullopt;
    } else if (name.starts_with("cipher") || name.starts_with("kdf") || name.starts_with("hmac") ||
               name.starts_with("fast_kdf") || name == "rekey" || name == "key") {
      return std::nullopt;
    }
  }
  return iterations;
}

// The salt a key is derived with: the one that starts the file, or a new one
// for a file that is missing or empty, which SQLCipher writes when it makes
// the file. None for a file too short to hold one, or unreadable.
struct FileSalt {
  Salt salt{};
  bool fresh = false;  // the file does not hold it yet
};

std::optional<FileSalt> file_salt(const std::string& path) {
  FileSalt out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::size_t n = 0;
  if (f) {
    n = std::fread(out.salt.data(), 1, out.salt.size(), f);
    std::fclose(f);
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  if (n == out.salt.size()) return out;
  if (n != 0 || RAND_bytes(out.salt.data(), static_cast<int>(out.salt.size())) != 1) return std::nullopt;
  out.fresh = true;
  return out;
}

// "x'<key><salt>'" in hex, as SQLCipher takes a raw key with its salt.
std::optional<std::string> derive_raw_key(const std::string& passphrase, const Salt& salt, int iterations) {
  std::array<unsigned char, kKeySize> key{};
  ++derivations;
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha512(), static_cast<int>(key.size()),
                        key.data()) != 1)
    return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = "x'";
  for (unsigned char b : key) raw += {kHex[b >> 4], kHex[b & 15]};
  for (unsigned char b : salt) raw += {kHex[b >> 4], kHex[b & 15]};
  raw += '\'';
  OPENSSL_cleanse(key.data(), key.size());
  return raw;
}

}  // namespace

struct PoolState : std::enable_shared_from_this<PoolState> {
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  ConnectOptions connect;
  PoolOptions options;

  mutable std::mutex m;
  bool closed = false;
  std::size_t size = 0;  // connections open, or being opened, by leases
  std::deque<Idle> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;        // arrival order
  std::vector<std::shared_ptr<Waiter>> close_waiters;  // woken when size reaches 0

  // The passphrase's key in SQLCipher's raw form, derived once from the
  // file's salt (or a new salt for a new file) so that no connection derives
  // it again. Held while the key is derived or a connection opens with the
  // passphrase, so that it is derived once.
  std::mutex key_m;
  std::string raw_key;
  bool raw_key_verified = false;  // a page of the file was read with it
  bool raw_key_unusable = false;
  bool fresh_salt = false;  // the file did not hold the key's salt yet

  // Blocking. A new connection, opened with the raw key. A key that opens
  // nothing falls back to the passphrase, whose outcome is the one reported.
  Result<std::unique_ptr<Connection>> open_connection() {
    if (!connect.key || connect.key->empty()) return Connection::open(connect);
    std::unique_lock lk(key_m);
    if (raw_key.empty() && !raw_key_unusable) {
      const std::optional<int> iterations = kdf_iterations(connect);
      const std::optional<FileSalt> salt = iterations ? file_salt(connect.path) : std::nullopt;
      if (salt) {
        raw_key = derive_raw_key(*connect.key, salt->salt, *iterations).value_or("");
        raw_key_unusable = raw_key.empty();
        // A new file is only known to take the key once it holds its salt.
        raw_key_verified = false;
        fresh_salt = salt->fresh;
      }
    }
    if (!raw_key.empty()) {
      ConnectOptions with_raw = connect;
      with_raw.key = raw_key;
      const bool verify = !raw_key_verified;
      const bool fresh = fresh_salt;
      lk.unlock();
      Result<std::unique_ptr<Connection>> opened = Connection::open(with_raw);
      // A key that does not fit fails only when a page is read: read one.
      if (opened && verify) {
        Result<Row> page = (*opened)->fetch_one("SELECT count(*) FROM sqlite_master");
        if (!page) {
          ignore_error(page, "a page that cannot be read means the key does not fit");
          opened = fail("sql-raw-key-refused");
        }
      }
      lk.lock();
      if (opened) {
        if (verify && !fresh) raw_key_verified = true;
        fresh_salt = false;
        return opened;
      }
      ignore_error(opened, "the key is derived from the passphrase instead");
      raw_key.clear();
      // A file that was not there yet is looked at again next time.
      raw_key_unusable = !fresh;
    }
    ++derivations;
    return Connection::open(connect);
  }

  // Gives a connection (or an empty slot, conn == null) back.
  void give_back(std::unique_ptr<Connection> conn, Clock::time_point created) {
    std::shared_ptr<Waiter> next;
    std::vector<std::shared_ptr<Waiter>> drained;
    std::unique_ptr<Connection> to_close;
    {
      std::lock_guard lk(m);
      if (closed) {
        to_close = std::move(conn);
        --size;
        if (size == 0) drained = std::move(close_waiters);
      } else if (!waiters.empty()) {
        next = std::move(waiters.front());
        waiters.pop_front();
      } else if (conn) {
        idle.push_back(Idle{std::move(conn), created, Clock::now()});
      } else {
        --size;
      }
    }
    to_close.reset();
    if (next) next->complete(Handover{Handover::Kind::granted, std::move(conn), created, Clock::now()});
    for (auto& w : drained) w->complete(Handover{});
  }

  // Takes a waiter whose deadline passed out of the queue; false when someone
  // else took it first (and completes it).
  bool expire(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(m);
    auto it = std::find(waiters.begin(), waiters.end(), w);
    if (it == waiters.end()) return false;
    waiters.erase(it);
    return true;
  }
};

namespace {

template <class Handler>
void Waiter::park(Handler handler, std::optional<Clock::time_point> deadline) {
  // The task may resume on another worker as soon as it is posted or its timer
  // fires, finish, and drop its reference before this returns.
  auto self = shared_from_this();
  auto ex = asio::get_associated_executor(handler);
  std::lock_guard lk(m_);
  if (result_) {
    asio::post(ex, std::move(handler));
    return;
  }
  timer_.emplace(ex, deadline.value_or(Clock::time_point::max()));
  // Cancelled (completed) or expired alike: the task looks at what it got.
  timer_->async_wait([h = std::move(handler)](boost::system::error_code) mutable { h(); });
}

void Waiter::complete(Handover h) {
  std::lock_guard lk(m_);
  result_ = std::move(h);
  // Wakes the task; never inline, so the caller's locks are not held while it runs.
  if (timer_) timer_->cancel();
}

std::optional<Handover> Waiter::take() {
  std::lock_guard lk(m_);
  std::optional<Handover> out;
  out.swap(result_);
  return out;
}

runtime::Task<Handover> wait(std::shared_ptr<PoolState> pool, std::shared_ptr<Waiter> w,
                             std::optional<Clock::time_point> deadline) {
  while (true) {
    // A raw pointer in the initiation (the frame holds the waiter): GCC 12
    // destroys non-trivial captures of an initiation twice.
    auto initiate = [node = w.get(), deadline](auto handler) { node->park(std::move(handler), deadline); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
    if (auto h = w->take()) co_return std::move(*h);
    if (pool->expire(w)) co_return Handover{Handover::Kind::timed_out, nullptr, {}, {}};
    // Taken from the queue by someone who is completing it right now.
    deadline.reset();
  }
}

}  // namespace

// ---------------------------------------------------------------- Lease

Lease::Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn, Clock::time_point created,
             Clock::time_point idle_since)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), idle_since_(idle_since) {}

Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), created_(o.created_), idle_since_(o.idle_since_) {}

Lease::~Lease() { release(); }

Result<Connection*> Lease::reopen() {
  conn_.reset();
  conn_ = TRY(pool_->open_connection());
  created_ = idle_since_ = Clock::now();
  return conn_.get();
}

Result<Connection*> Lease::ready() {
  if (!conn_) return reopen();
  const auto now = Clock::now();
  const PoolOptions& o = pool_->options;
  if ((o.max_lifetime && now - created_ > *o.max_lifetime) || (o.idle_timeout && now - idle_since_ > *o.idle_timeout))
    return reopen();
  if (o.test_before_acquire && !conn_->ping()) return reopen();
  return conn_.get();
}

void Lease::release() {
  if (!pool_) return;
  // A connection left inside a transaction is not given to the next task.
  if (conn_ && !conn_->in_autocommit()) {
    ignore_error(conn_->execute_batch("ROLLBACK"), "a failed rollback leaves the transaction open, checked next");
    if (!conn_->in_autocommit()) conn_.reset();
  }
  auto pool = std::move(pool_);
  pool->give_back(std::move(conn_), created_);
}

}  // namespace detail

// ---------------------------------------------------------------- Pool

using detail::Clock;
using detail::Handover;
using detail::Lease;
using detail::PoolState;
using detail::Waiter;

runtime::Task<Result<Pool>> Pool::connect(ConnectOptions options, PoolOptions pool_options) {
  auto s = std::make_shared<PoolState>();
  s->connect = std::move(options);
  s->options = pool_options;
  if (s->options.max_connections == 0) s->options.max_connections = 1;
  Pool pool(std::move(s));
  Result<void> first = co_await pool.with_connection([](Connection&) {});
  if (!first) {
    co_await pool.close();
    co_return std::unexpected(std::move(first).error());
  }
  co_return pool;
}

runtime::Task<Result<Lease>> Pool::acquire() const {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(s_->m);
    if (s_->closed) co_return std::unexpected(Error::msg("sql-pool-closed"));
    if (s_->waiters.empty()) {
      if (!s_->idle.empty()) {
        // The most recently used connection: the others may reach their idle timeout.
        auto idle = std::move(s_->idle.back());
        s_->idle.pop_back();
        co_return Lease(s_, std::move(idle.conn), idle.created, idle.idle_since);
      }
      if (s_->size < s_->options.max_connections) {
        ++s_->size;
        co_return Lease(s_, nullptr, {}, {});
      }
    }
    w = std::make_shared<Waiter>();
    s_->waiters.push_back(w);
  }
  Handover h = co_await detail::wait(s_, w, Clock::now() + s_->options.acquire_timeout);
  switch (h.kind) {
    case Handover::Kind::granted:
      co_return Lease(s_, std::move(h.conn), h.created, h.idle_since);
    case Handover::Kind::timed_out:
      co_return std::unexpected(Error::msg("sql-pool-timed-out: no connection became free within " +
                                           std::to_string(s_->options.acquire_timeout.count()) + " ms"));
    case Handover::Kind::closed:
      break;
  }
  co_return std::unexpected(Error::msg("sql-pool-closed"));
}

runtime::Task<void> Pool::close() const {
  std::vector<std::shared_ptr<Waiter>> refused;
  std::deque<PoolState::Idle> idle;
  std::shared_ptr<Waiter> done;
  {
    std::lock_guard lk(s_->m);
    s_->closed = true;
    refused.assign(std::make_move_iterator(s_->waiters.begin()), std::make_move_iterator(s_->waiters.end()));
    s_->waiters.clear();
    idle = std::move(s_->idle);
    s_->idle.clear();
    s_->size -= idle.size();
    if (s_->size > 0) {
      done = std::make_shared<Waiter>();
      s_->close_waiters.push_back(done);
    }
  }
  for (auto& w : refused) w->complete(Handover{Handover::Kind::closed, nullptr, {}, {}});
  if (!idle.empty()) {
    // Closing may checkpoint the write-ahead log: blocking work.
    auto closing = std::make_shared<std::deque<PoolState::Idle>>(std::move(idle));
    auto job = [closing] { closing->clear(); };
    auto closed = co_await runtime::spawn_blocking(std::move(job));
    ignore_error(closed, "when the blocking pool refuses, they close here instead");
    closing->clear();
  }
  if (done) co_await detail::wait(s_, done, std::nullopt);
}

bool Pool::is_closed() const {
  std::lock_guard lk(s_->m);
  return s_->closed;
}

std::size_t Pool::size() const {
  std::lock_guard lk(s_->m);
  return s_->size;
}

std::size_t Pool::num_idle() const {
  std::lock_guard lk(s_->m);
  return s_->idle.size();
}

std::size_t Pool::num_waiting() const {
  std::lock_guard lk(s_->m);
  return s_->waiters.size();
}

const ConnectOptions& Pool::connect_options() const { return s_->connect; }

runtime::Task<Result<std::uint64_t>> Pool::execute(std::string sql, std::vector<Value> params) const {
  auto job = [sql = std::move(sql), params = std::move(params)](Connection& c) { return c.execute(sql, params); };
  co_return co_await with_connection(std::move(job));
}

runtime::Task<Result<std::vector<Row>>> Pool::fetch_all(std::string sql, std::vector<Value> params) const {
  auto job = [sql = std::move(sql), params = std::move(params)](Connection& c) { return c.fetch_all(sql, params); };
  co_return co_await with_connection(std::move(job));
}

runtime::Task<Result<std::optional<Row>>> Pool::fetch_optional(std::string sql, std::vector<Value> params) const {
  auto job = [sql = std::move(sql), params = std::move(params)](Connection& c) { return c.fetch_optional(sql, params); };
  co_return co_await with_connection(std::move(job));
}

runtime::Task<Result<Row>> Pool::fetch_one(std::string sql, std::vector<Value> params) const {
  auto job = [sql = std::move(sql), params = std::move(params)](Connection& c) { return c.fetch_one(sql, params); };
  co_return co_await with_connection(std::move(job));
}

runtime::Task<Result<void>> Pool::execute_batch(std::string sql) const {
  auto job = [sql = std::move(sql)](Connection& c) { return c.execute_batch(sql); };
  co_return co_await with_connection(std::move(job));
}

std::uint64_t key_derivations() { return detail::derivations; }

}  // namespace quenlo::service::sql
