#include "service/sql/init.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "runtime/runtime.hpp"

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

// Deletes the oldest copies beyond the number kept. Best effort: a copy that
// cannot be deleted only takes room.
void prune(const std::string& path) {
  auto copies = blocking::set_aside_copies(path);
  if (copies.size() <= kKeptSetAsideCopies) return;
  for (std::size_t i = 0; i + kKeptSetAsideCopies < copies.size(); ++i) {
    for (std::string_view suffix : kSuffixes) {
      std::error_code ec;
      fs::remove(copies[i] + std::string(suffix), ec);
    }
  }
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

Result<void> remove_database_files(const std::string& path, std::chrono::system_clock::time_point now) {
  // One free time stamp for the whole set.
  std::string base;
  for (int bump = 0;; ++bump) {
    base = path + std::string(kSetAsideInfix) + stamp(now + std::chrono::microseconds(bump));
    if (std::none_of(kSuffixes.begin(), kSuffixes.end(),
                     [&](std::string_view s) { return present(base + std::string(s)); }))
      break;
  }
  std::vector<std::pair<std::string, std::string>> moved;
  for (std::string_view suffix : kSuffixes) {
    const std::string from = path + std::string(suffix);
    const std::string to = base + std::string(suffix);
    if (::rename(from.c_str(), to.c_str()) == 0) {
      moved.emplace_back(from, to);
      continue;
    }
    const int err = errno;
    if (err == ENOENT) continue;
    // Leave the database whole rather than half moved.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)::rename(it->second.c_str(), it->first.c_str());
    return fail(os_error(err, from));
  }
  prune(path);
  return {};
}

}  // namespace blocking

runtime::Task<Result<void>> remove_database_files(std::string path) {
  // Named, not a temporary of the co_await: GCC 12 destroys such lambdas twice.
  auto job = [path = std::move(path)] { return blocking::remove_database_files(path, std::chrono::system_clock::now()); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace quenlo::service::sql::init
