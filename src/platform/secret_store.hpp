#pragma once
// A store of secret texts kept by the desktop's secret service, or by a file
// of the user's own where the machine runs none (basic_secret_store.hpp).
//
// Items are addressed by a (service, account) pair of opaque names. A read that
// cannot see an item because its collection is locked, or because no secret
// service runs, fails: it never reports such an item as missing.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::platform {

struct SecretItemId {
  std::string service;
  std::string account;
};

// Failure statuses. They reuse the numbers of the macOS keychain's status codes
// so that callers test one set of values on every platform.
namespace secret_status {
// The service found the item but handed back no secret for it.
inline constexpr std::int32_t no_result = 0;
// The item, or a collection that might hold it, is locked; nothing was unlocked.
inline constexpr std::int32_t locked = -25308;
// No secret service answers (no session bus, or nobody owns the service's name).
inline constexpr std::int32_t unavailable = -25291;
// There is no default collection to write into.
inline constexpr std::int32_t no_default_collection = -25307;
// Any other failure of the service or of the bus.
inline constexpr std::int32_t failed = -2070;
// The secret may be kept by the other store: nothing was read, made or written.
inline constexpr std::int32_t other_store = -25294;
// A secret file that is not the user's alone; it was not read.
inline constexpr std::int32_t file_refused = -61;
// A secret file that holds something else than stored secrets.
inline constexpr std::int32_t malformed = -26275;
// Reading or writing a secret file failed.
inline constexpr std::int32_t io_failed = -36;
}  // namespace secret_status

struct SecretStoreError {
  std::int32_t status = secret_status::failed;
  // What went wrong, for people; never holds a secret.
  std::string description;
};

template <class T>
using SecretResult = std::expected<T, SecretStoreError>;

// The short text of a status, used when a failure has no description.
std::string_view secret_status_text(std::int32_t status) noexcept;

// Every operation blocks on the secret service: call it from a thread that may
// block (the runtime's blocking pool), never from the GUI thread. No operation
// unlocks a collection or shows a prompt.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored bytes, or nothing when no item matches.
  virtual SecretResult<std::optional<std::string>> read(const SecretItemId& id) = 0;
  // Adds the item to the default collection, or replaces the secret and label of
  // the existing one.
  virtual SecretResult<void> write(const SecretItemId& id, std::string_view label, std::string_view secret) = 0;
  // Removes every matching item; no matching item is a success.
  virtual SecretResult<void> erase(const SecretItemId& id) = 0;
};

}  // namespace quenlo::platform
