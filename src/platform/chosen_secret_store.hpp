#pragma once
// The program's secret store as the user chose it at start: the secret
// service (the default), or the basic store's file on machines that run none.
// The choice sticks: a start that finds its secret kept by the other store
// refuses to read, so that no new secret is made in its place.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/secret_store.hpp"

namespace quenlo::platform {

enum class PasswordStore { secret_service, basic };

// The value of `--password-store=`: "secret-service" or "basic".
std::optional<PasswordStore> password_store_named(std::string_view value) noexcept;

struct ChosenSecretStoreOptions {
  PasswordStore store = PasswordStore::secret_service;
  // The basic store's file; empty when there is none (see basic_secret_file).
  std::filesystem::path basic_file;
  // The files that only a stored secret opens (BasicSecretStoreOptions).
  std::function<std::vector<std::filesystem::path>()> data_files;
  // The secret service; the libsecret store unless a test gives another.
  std::shared_ptr<SecretStore> secret_service;
};

// With the secret service, reads and writes fail while the basic store's
// file exists, and a missing service says how to go on without one.
std::shared_ptr<SecretStore> make_chosen_secret_store(ChosenSecretStoreOptions options);

}  // namespace quenlo::platform
