/*
 * Brings a database's schema up to the list of migrations and records each applied version with
 * its script's checksum in a bookkeeping table. Migrator::run does all the work on one connection:
 * run_on first checks what the table records, then goes through the list, and apply_one runs each
 * script that is not yet recorded. Recorded versions are compared by checksum and never run again.
 * The first failure ends the run, but versions committed before it stay applied, so a later run
 * continues after them.
 */
#include "features/ext/sql/migrator.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "service/sql/pool.hpp"

namespace quenlo::features::ext::sql::migrator {
namespace {

namespace sq = service::sql;

// A table name cannot be bound as a parameter, so it is joined into the SQL text; a std::string
// makes that possible with +.
const std::string kTable(kBookkeepingTable);

std::string version_text(std::int64_t version) { return "version=" + std::to_string(version); }

// The typed part lets a caller tell the cases apart by kind and version, without parsing the
// message.
Error refusal(MigrateError::Kind kind, std::int64_t version, std::string message) {
  return Error::typed(std::move(message), MigrateError{kind, version});
}

// The script and its bookkeeping row, committed together or not at all.
Result<void> apply_one(sq::Connection& conn, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  // A failure here leaves at once: no transaction is open, so there is nothing to undo, and the
  // error is not marked ScriptFailed.
  TRY(conn.execute_batch("BEGIN"));
  // Inside the lambda, TRY returns only from the lambda, so a failure of the script, the row or
  // the COMMIT reaches the one rollback below.
  auto applied = [&]() -> Result<void> {
    // The script must not contain its own BEGIN or COMMIT: the first fails inside a transaction,
    // the second would commit it without its bookkeeping row.
    TRY(conn.execute_batch(m.script));
    const sq::Value params[] = {m.version, m.description, std::int64_t{1},
                                sq::Blob{std::vector<std::uint8_t>(m.checksum.begin(), m.checksum.end())},
                                std::int64_t{-1}};
    TRY(conn.execute(
        "INSERT INTO " + kTable + " (version, description, success, checksum, execution_time) VALUES (?, ?, ?, ?, ?)",
        params));
    TRY(conn.execute_batch("COMMIT"));
    return {};
  }();
  if (!applied) {
    // Some errors make SQLite roll back by itself; a second ROLLBACK would then fail, so it is
    // sent only while the transaction is open.
    if (!conn.in_autocommit()) ignore_error(conn.execute_batch("ROLLBACK"), "the script's own failure is returned");
    return std::unexpected(std::move(applied).error().context_typed(
        "migration-apply-failed " + version_text(m.version) + " description=" + m.description,
        MigrateError{MigrateError::Kind::ScriptFailed, m.version}));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  const sq::Value params[] = {std::int64_t{elapsed}, m.version};
  // The time includes the COMMIT, so it can only be written afterwards, in place of the -1. If
  // this fails, the run fails, but the version stays applied and the next run skips it.
  TRY(conn.execute("UPDATE " + kTable + " SET execution_time = ? WHERE version = ?", params));
  return {};
}

Result<void> run_on(sq::Connection& conn, const std::vector<Migration>& migrations, bool ignore_missing) {
  TRY(conn.execute_batch("CREATE TABLE IF NOT EXISTS " + kTable +
                         " (\n"
                         "    version BIGINT PRIMARY KEY,\n"
                         "    description TEXT NOT NULL,\n"
                         "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                         "    success BOOLEAN NOT NULL,\n"
                         "    checksum BLOB NOT NULL,\n"
                         "    execution_time BIGINT NOT NULL\n"
                         ");"));

  // Checked before any script runs: with a row marked unsuccessful the state of the schema is
  // unknown, and the lowest such version is reported.
  auto dirty =
      TRY(conn.fetch_optional("SELECT version FROM " + kTable + " WHERE success = false ORDER BY version LIMIT 1"));
  if (dirty) {
    const std::int64_t version = TRY(dirty->get<std::int64_t>("version"));
    return std::unexpected(
        refusal(MigrateError::Kind::Dirty, version, "migration-partially-applied " + version_text(version)));
  }

  std::map<std::int64_t, sq::Blob> applied;
  for (const sq::Row& row : TRY(conn.fetch_all("SELECT version, checksum FROM " + kTable + " ORDER BY version"))) {
    applied.emplace(TRY(row.get<std::int64_t>("version")), TRY(row.get<sq::Blob>("checksum")));
  }

  if (!ignore_missing) {
    for (const auto& [version, checksum] : applied) {
      // Only an up script counts as listed. With 1, 2 and 3 recorded and up scripts for 1 and 2,
      // the run stops at 3 before changing the schema.
      const bool listed = std::any_of(migrations.begin(), migrations.end(), [&](const Migration& m) {
        return m.kind == MigrationType::ReversibleUp && m.version == version;
      });
      if (!listed)
        return std::unexpected(refusal(MigrateError::Kind::VersionMissing, version,
                                       "migration-applied-version-missing " + version_text(version)));
    }
  }

  for (const Migration& m : migrations) {
    // A down script shares its version with the up script but has another checksum, so comparing
    // it would report a false mismatch.
    if (m.kind == MigrationType::ReversibleDown) continue;
    if (auto found = applied.find(m.version); found != applied.end()) {
      // The four-iterator form compares lengths too, so a stored checksum of another size is a
      // mismatch, not a read past its end.
      if (!std::equal(m.checksum.begin(), m.checksum.end(), found->second.bytes.begin(), found->second.bytes.end()))
        return std::unexpected(refusal(MigrateError::Kind::VersionMismatch, m.version,
                                       "migration-applied-version-modified " + version_text(m.version)));
      continue;
    }
    // Scripts run in list order, which is not sorted here. With 1 and 2 recorded and 1 to 3
    // listed, only 3 runs.
    TRY(apply_one(conn, m));
  }
  return {};
}

}  // namespace

Checksum sha384(std::string_view bytes) {
  Checksum out{};
  unsigned int size = 0;
  // SHA-384 of an in-memory buffer cannot fail short of memory exhaustion;
  // a zero checksum would then never match a stored one.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha384(), nullptr) != 1 || size != out.size())
    out.fill(0);
  return out;
}

Migration Migration::make(std::int64_t version, std::string description, MigrationType kind, std::string script) {
  Migration m;
  m.version = version;
  m.description = std::move(description);
  m.kind = kind;
  // Must come before the move below, which leaves script without its text. The hash covers the
  // exact bytes, so even a changed space counts as a modified migration.
  m.checksum = sha384(script);
  m.script = std::move(script);
  return m;
}

Result<Migrator> Migrator::make(const MigrationList& source) {
  std::vector<Migration> migrations = TRY(source.resolve());
  return Migrator(std::move(migrations));
}

runtime::Task<Result<void>> Migrator::run(const service::sql::Pool& pool) const {
  // The job takes copies of the list and the flag, so it does not refer back to this Migrator. One
  // connection serves the whole run, as a transaction belongs to its connection.
  auto job = [migrations = migrations_, ignore_missing = ignore_missing_](sq::Connection& conn) {
    return run_on(conn, migrations, ignore_missing);
  };
  co_return co_await pool.with_connection(std::move(job));
}

}  // namespace quenlo::features::ext::sql::migrator
