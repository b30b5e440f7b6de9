#pragma once
// A versioned schema: a list of migration scripts applied in order, with a
// bookkeeping table in the same database that records each applied version
// and the SHA-384 of its script. Nothing here is specific to one database.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/sql/fwd.hpp"

namespace quenlo::features::ext::sql::migrator {

// The bookkeeping table: one row per applied version.
inline constexpr std::string_view kBookkeepingTable = "_migrations";

using Checksum = std::array<std::uint8_t, 48>;
Checksum sha384(std::string_view bytes);

enum class MigrationType { ReversibleUp, ReversibleDown };

struct Migration {
  std::int64_t version = 0;
  std::string description;
  MigrationType kind = MigrationType::ReversibleUp;
  // Executed as one batch.
  std::string script;
  // SHA-384 of the exact bytes of the script.
  Checksum checksum{};
  // Every script of ours runs inside a transaction.
  bool no_tx = false;

  static Migration make(std::int64_t version, std::string description, MigrationType kind, std::string script);
};

// Carried by the runner's own refusals and by a failed script: the database's
// schema does not match the list (as opposed to the database being busy or
// unreachable, which the SQL error in the chain says).
struct MigrateError {
  enum class Kind { Dirty, VersionMissing, VersionMismatch, ScriptFailed };
  Kind kind;
  std::int64_t version = 0;
};

// A migration source over a fixed list.
class MigrationList {
 public:
  explicit MigrationList(std::vector<Migration> migrations) : migrations_(std::move(migrations)) {}
  // A copy of the list.
  Result<std::vector<Migration>> resolve() const { return migrations_; }

 private:
  std::vector<Migration> migrations_;
};

class Migrator {
 public:
  static Result<Migrator> make(const MigrationList& source);

  // When false (the default), a version recorded as applied but absent from
  // the list fails the run.
  Migrator& set_ignore_missing(bool ignore) {
    ignore_missing_ = ignore;
    return *this;
  }
  // SQLite has no advisory lock; kept so that the run says what it asks for.
  Migrator& set_locking(bool locking) {
    locking_ = locking;
    return *this;
  }

  // Creates the bookkeeping table when missing; refuses a version left
  // half-applied (success false), an applied version missing from the list and
  // an applied script whose checksum changed; then applies each up script not
  // applied yet, in list order, in one transaction with its bookkeeping row,
  // and records its run time afterwards. Down scripts never run. All on one
  // connection of the pool.
  runtime::Task<Result<void>> run(const service::sql::Pool& pool) const;

  const std::vector<Migration>& migrations() const { return migrations_; }

 private:
  explicit Migrator(std::vector<Migration> migrations) : migrations_(std::move(migrations)) {}
  std::vector<Migration> migrations_;
  bool ignore_missing_ = false;
  bool locking_ = true;
};

}  // namespace quenlo::features::ext::sql::migrator
