#pragma once
// Secret texts kept in the desktop's secret store under hashed item names.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "platform/secret_store.hpp"

namespace quenlo::service::secure_storage {

// Item names hash these fixed texts with the name's text. Changing any of them
// orphans every stored item, the database passphrase among them.
inline constexpr std::string_view kItemNamePrefix = "ql";
inline constexpr std::string_view kAppIdentifier = "com.quenlo";
inline constexpr std::string_view kItemNamespace = ".quenlo.secrets.storage.";
inline constexpr std::string_view kItemNameVersion = "v2";
inline constexpr std::string_view kServiceText = "generic-password-service";
static_assert(kItemNamePrefix.size() == 2 && kItemNamespace.size() == 24 && kItemNamespace.front() == '.' &&
              kItemNamespace.back() == '.');

// A failed call of the secret store, carried in the error chain.
struct SecurityError {
  // "<id> code=<status> message=<description>"
  std::string message;
  std::int32_t status = 0;
};

class SecureStorage {
 public:
  explicit SecureStorage(std::shared_ptr<platform::SecretStore> store);

  // The prefix, "." and the lower-case hex SHA-256 of the identifier, the
  // namespace, the version, "." and `text`.
  static std::string item_name(std::string_view text);

  // The item name of "generic-password-service".
  const std::string& service_name() const noexcept { return service_name_; }

  // These block on the secret store: run them on the blocking pool.
  // The stored text, or nothing when no item exists.
  Result<std::optional<std::string>> get(std::string_view key) const;
  // Adds the item or replaces the text of the existing one.
  Result<void> set(std::string_view key, std::string_view value) const;
  // Removes the item; a missing item is a success.
  Result<void> remove(std::string_view key) const;

 private:
  platform::SecretItemId item_id(std::string_view key) const;

  std::shared_ptr<platform::SecretStore> store_;
  std::string service_name_;
};

}  // namespace quenlo::service::secure_storage
