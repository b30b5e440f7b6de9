#include "service/sql/init.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "runtime/runtime.hpp"
#include "service/sql/connection.hpp"

namespace quenlo::service::sql::init {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kSuffixes = {"", "-wal", "-shm", "-journal"};

std::string stamp(std::chrono::system_clock::time_point now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}.{:06}Z", buf, micros % 1'000'000);
}

bool present(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Error os_error(int err, const std::string& path) {
  return Error::msg(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")")
      .context("database-remove-file-error path=" + path);
}

// Moves the files of the database `from` to `to`, companions included. On a
// failure the files already moved go back, and the error names the file that
// would not move.
Result<void> move_files(const std::string& from, const std::string& to) {
  std::vector<std::string_view> moved;
  for (std::string_view suffix : kSuffixes) {
    const std::string source = from + std::string(suffix);
    if (::rename(source.c_str(), (to + std::string(suffix)).c_str()) == 0) {
      moved.push_back(suffix);
      continue;
    }
    const int err = errno;
    if (err == ENOENT) continue;
    // Leave the database whole rather than half moved.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      (void)::rename((to + std::string(*it)).c_str(), (from + std::string(*it)).c_str());
    return fail(os_error(err, source));
  }
  return {};
}

// The first bytes of a file; nothing when it cannot be read.
std::optional<std::string> salt_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string salt(kSaltSize, '\0');
  in.read(salt.data(), static_cast<std::streamsize>(salt.size()));
  if (in.bad()) return std::nullopt;
  salt.resize(static_cast<std::size_t>(in.gcount()));
  return salt;
}

// Deletes the oldest copies beyond the number kept, but only copies that a
// newer copy of the same database continues: alternating keys must never
// cost the database of one of them. Best effort: a copy that cannot be
// deleted only takes room.
void prune(const std::string& path) {
  const auto copies = blocking::set_aside_copies(path);
  if (copies.size() <= kKeptSetAsideCopies) return;
  std::vector<std::optional<std::string>> salts;
  for (const auto& copy : copies) salts.push_back(salt_of(copy));
  std::size_t excess = copies.size() - kKeptSetAsideCopies;
  for (std::size_t i = 0; i < copies.size() && excess > 0; ++i) {
    if (!salts[i]) continue;
    const bool continued = std::any_of(salts.begin() + static_cast<std::ptrdiff_t>(i) + 1, salts.end(),
                                       [&](const auto& later) { return later == salts[i]; });
    if (!continued) continue;
    for (std::string_view suffix : kSuffixes) {
      std::error_code ec;
      fs::remove(copies[i] + std::string(suffix), ec);
    }
    --excess;
  }
}

// The newest set-aside copy, other than `except`, that `key` opens whole.
std::optional<std::string> copy_opened_by(const std::string& path, const std::string& key, const std::string& except) {
  auto copies = blocking::set_aside_copies(path);
  for (auto it = copies.rbegin(); it != copies.rend(); ++it)
    if (*it != except && blocking::opens_whole(*it, key)) return *it;
  return std::nullopt;
}

}  // namespace

namespace blocking {

std::vector<std::string> set_aside_copies(const std::string& path) {
  const fs::path p(path);
  const std::string prefix = p.filename().string() + std::string(kSetAsideInfix);
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) continue;
    out.push_back(it->path().string());
  }
  // The time stamps sort as text.
  std::sort(out.begin(), out.end());
  return out;
}

bool opens_whole(const std::string& path, const std::string& key) {
  ConnectOptions options;
  options.path = path;
  options.create_if_missing = false;
  options.key = key;
  auto connection = Connection::open(options);
  ignore_error(connection, "a file that does not open does not open whole");
  if (!connection) return false;
  auto verdict = (*connection)->fetch_one("PRAGMA integrity_check");
  ignore_error(verdict, "a file that cannot be checked does not open whole");
  return verdict && verdict->get<std::string>(std::size_t{0}).value_or("") == "ok";
}

Result<std::string> remove_database_files(const std::string& path, std::chrono::system_clock::time_point now) {
  // One free time stamp for the whole set.
  std::string base;
  for (int bump = 0;; ++bump) {
    base = path + std::string(kSetAsideInfix) + stamp(now + std::chrono::microseconds(bump));
    if (std::none_of(kSuffixes.begin(), kSuffixes.end(),
                     [&](std::string_view s) { return present(base + std::string(s)); }))
      break;
  }
  TRY(move_files(path, base));
  prune(path);
  return base;
}

Result<SetAside> set_aside(const std::string& path, const std::optional<std::string>& key,
                           std::chrono::system_clock::time_point now) {
  SetAside done;
  done.copy = TRY(remove_database_files(path, now));
  if (!key) return done;
  auto earlier = copy_opened_by(path, *key, done.copy);
  // A copy that will not move back stays a copy: the new database is made empty.
  if (earlier && move_files(*earlier, path)) done.restored = std::move(*earlier);
  return done;
}

}  // namespace blocking

runtime::Task<Result<std::string>> remove_database_files(std::string path) {
  // Named, not a temporary of the co_await: GCC 12 destroys such lambdas twice.
  auto job = [path = std::move(path)] {
    return blocking::remove_database_files(path, std::chrono::system_clock::now());
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

runtime::Task<Result<SetAside>> set_aside(std::string path, std::optional<std::string> key) {
  // Named, not a temporary of the co_await: GCC 12 destroys such lambdas twice.
  auto job = [path = std::move(path), key = std::move(key)] {
    return blocking::set_aside(path, key, std::chrono::system_clock::now());
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

std::string set_aside_line(const std::string& path, const SetAside& done) {
  std::string line = "database-set-aside path=" + path + " copy=" + done.copy;
  if (!done.restored.empty()) line += " restored=" + done.restored;
  return line;
}

runtime::Task<Result<void>> open_or_set_aside(Recovery r) {
  Result<void> first = co_await r.open();
  if (first || !r.unusable(first.error())) co_return first;
  if (r.report) r.report(first.error());
  { Error released = std::move(first).error(); }

  // Only the first round looks for an earlier copy to bring back.
  std::optional<std::string> key = r.key;
  while (true) {
    if (r.release) co_await r.release();
    CO_TRY_CTX(SetAside done, co_await set_aside(r.path, key), r.set_aside_context);
    const std::string line = set_aside_line(r.path, done) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    Result<void> again = co_await r.open();
    if (again) co_return again;
    if (done.restored.empty() || !r.unusable(again.error())) co_return with_context(std::move(again), r.retry_context);
    key.reset();
  }
}

}  // namespace quenlo::service::sql::init
