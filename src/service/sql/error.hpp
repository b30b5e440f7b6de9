#pragma once
// Failures of the SQL driver, and which of them mean that a database file can
// no longer be used (as opposed to a failure that may pass).
#include <string>

#include "error/error.hpp"

namespace quenlo::service::sql {

// Carried by every error that SQLite reported; `code` is the extended result code.
struct SqlError {
  int code = 0;
  std::string message;
  int primary_code() const { return code & 0xff; }
};

// The innermost error of a failed SQLite call: "(code: N) message".
Error sqlite_error(int code, std::string message);

// An error that marks the database as corrupt (e.g. a failed integrity check).
Error corrupt_database_error(std::string message);

// True when the chain says the database file itself is unusable: not a
// database, corrupt, or not readable with the key given. Busy or locked
// databases, a full disk, permissions, I/O errors and pool time-outs are not:
// they may pass, and the file is worth keeping.
bool is_unusable_database(const Error& error);

}  // namespace quenlo::service::sql
