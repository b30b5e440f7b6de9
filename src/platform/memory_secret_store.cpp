/*
 * Keeps secrets in a map keyed by service and account. Each method of the store holds the one
 * mutex throughout, so the locked flag and the map are seen in step, and callers get copies
 * instead of references into the map.
 */
#include "platform/memory_secret_store.hpp"

namespace quenlo::platform {
namespace {

SecretStoreError locked_error() {
  return SecretStoreError{secret_status::locked, std::string(secret_status_text(secret_status::locked))};
}

}  // namespace

SecretResult<std::optional<std::string>> MemorySecretStore::read(const SecretItemId& id) {
  std::lock_guard lock(mutex_);
  if (locked_) return std::unexpected(locked_error());
  auto it = items_.find(Key(id.service, id.account));
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.secret);
}

SecretResult<void> MemorySecretStore::write(const SecretItemId& id, std::string_view label, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (locked_) return std::unexpected(locked_error());
  // Replaces the label and secret of an existing key, so a key never has two items.
  items_[Key(id.service, id.account)] = Item{id, std::string(label), std::string(secret)};
  return {};
}

SecretResult<void> MemorySecretStore::erase(const SecretItemId& id) {
  std::lock_guard lock(mutex_);
  if (locked_) return std::unexpected(locked_error());
  // Erasing an absent key succeeds too.
  items_.erase(Key(id.service, id.account));
  return {};
}

void MemorySecretStore::set_locked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

std::vector<MemorySecretStore::Item> MemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  std::vector<Item> out;
  // Ignores the locked flag; the order is by service, then account.
  for (const auto& [key, item] : items_) out.push_back(item);
  return out;
}

}  // namespace quenlo::platform
