#pragma once
// Taking an unusable database out of the way before it is made again.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::service::sql::init {

// Set-aside copies of one database kept beside it; older ones are deleted.
inline constexpr std::size_t kKeptSetAsideCopies = 3;
// A set-aside copy is named <path> + kSetAsideInfix + <UTC time stamp>, and its
// companions keep their suffixes after that, so the copy opens as it was.
inline constexpr std::string_view kSetAsideInfix = ".broken-";

// Takes the database at `path` and its "-wal", "-shm" and "-journal"
// companions out of the way together, so that a new database can be made
// there. The files are moved aside under one time stamp, not deleted; missing
// companions are skipped. A file that cannot be moved fails with
// "database-remove-file-error path=" + its path, and the files moved before it
// are put back. Close every connection to the database first. Runs on the
// blocking pool.
runtime::Task<Result<void>> remove_database_files(std::string path);

namespace blocking {
Result<void> remove_database_files(const std::string& path, std::chrono::system_clock::time_point now);
// The set-aside copies of the database at `path` (their main files), oldest first.
std::vector<std::string> set_aside_copies(const std::string& path);
}  // namespace blocking

}  // namespace quenlo::service::sql::init
