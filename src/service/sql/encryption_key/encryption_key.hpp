#pragma once
// The passphrase of the encrypted databases: made once, kept only in the secret
// store, and cached for the life of the process.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "service/secure_storage/fwd.hpp"
#include "utils/random.hpp"

namespace quenlo::service::sql::encryption_key {

// The secret store's key of the passphrase.
inline constexpr std::string_view kStoreKey = "database-encryption-key";
inline constexpr std::string_view kPassphraseAlphabet = utils::random::kAlphanumeric;
inline constexpr std::size_t kPassphraseLength = 64;

// Copies share one cache.
class DatabaseEncryptionKey {
 public:
  DatabaseEncryptionKey();

  // The cached passphrase; otherwise the stored one; otherwise a new one, which
  // is stored first. A failure leaves the cache empty so that the next call
  // tries again. One caller at a time reads or creates; the others wait.
  // Blocks on the secret store: run it on the blocking pool.
  Result<std::string> get_or_create(const secure_storage::SecureStorage& storage) const;

 private:
  struct Cell;
  std::shared_ptr<Cell> cell_;
};

using RandomFill = utils::random::RandomFill;

// A new passphrase of kPassphraseLength characters drawn uniformly from the
// alphabet: each byte's top six bits pick a character, 62 and 63 are drawn
// again. `fill` defaults to the operating system's CSPRNG (OpenSSL).
Result<std::string> generate_passphrase(const RandomFill& fill = {});

}  // namespace quenlo::service::sql::encryption_key
