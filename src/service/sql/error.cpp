/*
 * Attaches a SQLite result code to each error built here, so that a later check can judge the
 * database file by code, not text.
 */
#include "service/sql/error.hpp"

#include <sqlcipher/sqlite3.h>

namespace quenlo::service::sql {

Error sqlite_error(int code, std::string message) {
  // Copies message, so this must come before the move below.
  std::string text = "(code: " + std::to_string(code) + ") " + message;
  return Error::typed(std::move(text), SqlError{code, std::move(message)});
}

Error corrupt_database_error(std::string message) {
  return Error::typed(message, SqlError{SQLITE_CORRUPT, message});
}

bool is_unusable_database(const Error& error) {
  const SqlError* e = error.find<SqlError>();
  if (!e) return false;
  // Extended codes count too: 267 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = e->primary_code();
  // A wrong key reads as "not a database" under SQLCipher.
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace quenlo::service::sql
