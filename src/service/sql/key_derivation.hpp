#pragma once
// Deriving a database key from its passphrase costs a fixed, deliberately
// large amount of CPU. A pool derives it once and opens its other connections
// with SQLCipher's raw key form; this counts the derivations of the process.
#include <cstdint>

namespace quenlo::service::sql {

std::uint64_t key_derivations();

}  // namespace quenlo::service::sql
