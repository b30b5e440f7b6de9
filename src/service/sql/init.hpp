#pragma once
// Taking an unusable database out of the way before it is made again, without
// ever losing a database that some key could still open.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::service::sql::init {

// Set-aside copies of one database kept beside it. Only a copy that a newer
// copy continues (the same salt) counts towards the limit and may be deleted;
// a copy of a database no newer copy continues is always kept.
inline constexpr std::size_t kKeptSetAsideCopies = 3;
// A set-aside copy is named <path> + kSetAsideInfix + <UTC time stamp>, and its
// companions keep their suffixes after that, so the copy opens as it was.
inline constexpr std::string_view kSetAsideInfix = ".broken-";
// An encrypted database file starts with its salt, made when the file was
// created and never changed: files with the same salt are states of one database.
inline constexpr std::size_t kSaltSize = 16;

// Takes the database at `path` and its "-wal", "-shm" and "-journal"
// companions out of the way together, so that a new database can be made
// there. The files are moved aside under one time stamp, not deleted; missing
// companions are skipped. A file that cannot be moved fails with
// "database-remove-file-error path=" + its path, and the files moved before it
// are put back. Close every connection to the database first. Runs on the
// blocking pool. The copy's path.
runtime::Task<Result<std::string>> remove_database_files(std::string path);

// What setting a database aside did.
struct SetAside {
  std::string copy;      // where the files that lay at the path went
  std::string restored;  // the earlier copy that was put back in their place; empty when none
};

// Sets the database aside as remove_database_files() does. With a key, the
// newest earlier copy that this key opens, whole, is then moved back in its
// place, so that a database set aside under another key comes back to its
// own. A copy that cannot be moved back stays where it is. Runs on the
// blocking pool.
runtime::Task<Result<SetAside>> set_aside(std::string path, std::optional<std::string> key);

// How a database is opened and what to do when it cannot be used.
struct Recovery {
  std::string path;
  std::string key;
  // One open: connect, check, migrate and install. A failure leaves nothing open.
  std::function<runtime::Task<Result<void>>()> open;
  // Which failures of `open` mean that the file cannot be used.
  std::function<bool(const Error&)> unusable;
  // Told the first such failure; may be empty.
  std::function<void(const Error&)> report;
  // Lets go of the files before they are moved; may be empty.
  std::function<runtime::Task<void>()> release;
  // Given to a failure to move the files, and to a failure of the open after.
  std::string set_aside_context;
  std::string retry_context;
};

// Opens the database. When the file cannot be used, the failure is reported,
// the files are set aside (one line on standard error names the copy) and the
// database is opened again: an earlier copy that the key opens comes back,
// otherwise a new database is made. A copy that came back and still fails is
// set aside as well and a new database made. Any other failure is returned as
// it is and touches no file.
runtime::Task<Result<void>> open_or_set_aside(Recovery recovery);

// The line written to standard error when a database is set aside.
std::string set_aside_line(const std::string& path, const SetAside& done);

namespace blocking {
Result<std::string> remove_database_files(const std::string& path, std::chrono::system_clock::time_point now);
Result<SetAside> set_aside(const std::string& path, const std::optional<std::string>& key,
                           std::chrono::system_clock::time_point now);
// The set-aside copies of the database at `path` (their main files), oldest first.
std::vector<std::string> set_aside_copies(const std::string& path);
// Whether `key` opens the database at `path` and it passes its integrity
// check. Creates nothing.
bool opens_whole(const std::string& path, const std::string& key);
}  // namespace blocking

}  // namespace quenlo::service::sql::init
