#pragma once
// A secret store in memory, for tests: it behaves as the real one does,
// including a locked state in which every operation fails.
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/secret_store.hpp"

namespace quenlo::platform {

class MemorySecretStore final : public SecretStore {
 public:
  struct Item {
    SecretItemId id;
    std::string label;
    std::string secret;
  };

  SecretResult<std::optional<std::string>> read(const SecretItemId& id) override;
  SecretResult<void> write(const SecretItemId& id, std::string_view label, std::string_view secret) override;
  SecretResult<void> erase(const SecretItemId& id) override;

  // While locked, every operation fails with secret_status::locked.
  void set_locked(bool locked);
  std::vector<Item> items() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  bool locked_ = false;
  std::map<Key, Item> items_;
};

}  // namespace quenlo::platform
