/*
 * Stores, reads and deletes secret texts through a platform store, addressing each by a hashed
 * name instead of its key. Every operation turns the key into an item id, makes one store call and
 * translates a failure into a typed error under an outer message for that operation. The service
 * name is computed once at construction and shared by all items, so only the account part differs
 * between keys.
 */
#include "service/secure_storage/secure_storage.hpp"

#include <fmt/format.h>

#include <utility>

#include "security/digest.hpp"
#include "utils/strings.hpp"

namespace quenlo::service::secure_storage {
namespace {

// Builds the typed error for a failed store call. With id "security-secitem-add", status 5 and no
// description the message is "security-secitem-add code=5 message=unknown-security-error".
Error security_error(std::string_view id, const platform::SecretStoreError& e) {
  const std::string_view description =
      e.description.empty() ? std::string_view("unknown-security-error") : std::string_view(e.description);
  std::string message = fmt::format("{} code={} message={}", id, e.status, description);
  // The message is copied here because the next line moves the original.
  SecurityError payload{message, e.status};
  return Error::typed(std::move(message), std::move(payload));
}

// Checks that `bytes` are UTF-8; the message names the first bad sequence.
Result<void> check_utf8(std::string_view bytes) {
  if (auto bad = utils::utf8_error(bytes)) return fail(bad->describe());
  return {};
}

}  // namespace

SecureStorage::SecureStorage(std::shared_ptr<platform::SecretStore> store)
    : store_(std::move(store)), service_name_(item_name(kServiceText)) {}

std::string SecureStorage::item_name(std::string_view text) {
  std::string input;
  input.reserve(kAppIdentifier.size() + kItemNamespace.size() + kItemNameVersion.size() + 1 + text.size());
  // For the text "k" the hashed input is "com.quenlo.quenlo.secrets.storage.v2.k"; the result is
  // "ql." and 64 hex digits, 67 characters in all.
  input.append(kAppIdentifier).append(kItemNamespace).append(kItemNameVersion).append(".").append(text);

  std::string name(kItemNamePrefix);
  name += '.';
  name += security::sha256_hex(input);
  return name;
}

platform::SecretItemId SecureStorage::item_id(std::string_view key) const {
  return platform::SecretItemId{service_name_, item_name(key)};
}

Result<std::optional<std::string>> SecureStorage::get(std::string_view key) const {
  auto read = store_->read(item_id(key));
  if (!read) {
    const auto& e = read.error();
    // A call that gave no result gets its own id and is reported with code 0 in place of the
    // store's status.
    Error error = e.status == platform::secret_status::no_result
                      ? security_error("security-secitem-copy-matching-null-result", {0, e.description})
                      : security_error("security-secitem-copy-matching", e);
    return fail(std::move(error).context("secure-storage-macos-get-generic-password"));
  }
  // No item is an ordinary answer, kept apart from the failures above.
  if (!read->has_value()) return std::optional<std::string>();
  // Bytes that are not UTF-8 become an error, so a returned text is valid UTF-8.
  TRY_CTX(check_utf8(**read), "secure-storage-macos-generic-password-utf8");
  return std::move(*read);
}

Result<void> SecureStorage::set(std::string_view key, std::string_view value) const {
  const platform::SecretItemId id = item_id(key);
  // The label names the item for people browsing their keyring; like the
  // attributes it shows neither the key nor the value.
  auto written = store_->write(id, "Quenlo " + id.account, value);
  if (!written)
    return fail(
        security_error("security-secitem-add", written.error()).context("secure-storage-macos-add-generic-password"));
  return {};
}

Result<void> SecureStorage::remove(std::string_view key) const {
  // Nothing here tests whether the item exists; the store's erase alone decides between success
  // and failure.
  auto erased = store_->erase(item_id(key));
  if (!erased)
    return fail(security_error("security-secitem-delete", erased.error())
                    .context("secure-storage-macos-clear-generic-password"));
  return {};
}

}  // namespace quenlo::service::secure_storage
