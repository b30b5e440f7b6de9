#pragma once
// A secret store in one file, for machines that run no secret service; used
// only when the user asks for it. The file is the user's alone: written with
// mode 0600 in a directory of mode 0700, and refused, not trusted, when it
// belongs to someone else or others may open it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/secret_store.hpp"

namespace quenlo::platform {

// "$XDG_CONFIG_HOME/quenlo/secrets", or "$HOME/.config/quenlo/secrets" when
// that variable is unset or not absolute; nothing without an absolute HOME.
std::optional<std::filesystem::path> basic_secret_file();

struct BasicSecretStoreOptions {
  // Empty: every operation fails, saying why.
  std::filesystem::path file;
  // What a missing file must not hide, asked until the file has been read
  // or written once: the other store, which may hold the item (a store that
  // is not there counts as holding nothing)...
  std::shared_ptr<SecretStore> other_store;
  // ...and the files that only a stored secret opens.
  std::function<std::vector<std::filesystem::path>()> data_files;
};

// A read that finds no file while the other store holds the item, cannot
// tell whether it does, or while a data file exists, fails: answering
// "nothing" would have the caller make a new secret and lose that data.
std::shared_ptr<SecretStore> make_basic_secret_store(BasicSecretStoreOptions options);

// Removes the file; a missing file is a success.
SecretResult<void> remove_basic_secret_file(const std::filesystem::path& file);

}  // namespace quenlo::platform
