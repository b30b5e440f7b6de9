#include "service/sql/encryption_key/encryption_key.hpp"

#include <openssl/err.h>

#include <array>
#include <mutex>
#include <optional>

#include "service/secure_storage/secure_storage.hpp"

namespace quenlo::service::sql::encryption_key {
struct DatabaseEncryptionKey::Cell {
  // Held while the passphrase is read or created, so concurrent callers wait
  // for the first one and then find the cache filled.
  std::mutex mutex;
  std::optional<std::string> passphrase;
};

DatabaseEncryptionKey::DatabaseEncryptionKey() : cell_(std::make_shared<Cell>()) {}

Result<std::string> DatabaseEncryptionKey::get_or_create(const secure_storage::SecureStorage& storage) const {
  std::lock_guard lock(cell_->mutex);
  if (cell_->passphrase) return *cell_->passphrase;

  auto stored = TRY_CTX(storage.get(kStoreKey), "database-encryption-key-get-secure-storage");
  if (stored) {
    // Whatever was stored is the passphrase of the existing databases.
    cell_->passphrase = std::move(*stored);
    return *cell_->passphrase;
  }

  std::string created = TRY_CTX(generate_passphrase(), "database-encryption-key-generate");
  TRY_CTX(storage.set(kStoreKey, created), "database-encryption-key-set-secure-storage");
  cell_->passphrase = std::move(created);
  return *cell_->passphrase;
}

Result<std::string> generate_passphrase(const RandomFill& fill) {
  auto passphrase = utils::random::random_alphanumeric(kPassphraseLength, fill ? fill : utils::random::os_random_fill);
  if (!passphrase) {
    const unsigned long code = ERR_get_error();
    std::array<char, 256> text{};
    if (code != 0) ERR_error_string_n(code, text.data(), text.size());
    return fail(std::string("random-bytes-error ") + (code != 0 ? text.data() : "no random source"));
  }
  return std::move(*passphrase);
}

}  // namespace quenlo::service::sql::encryption_key
