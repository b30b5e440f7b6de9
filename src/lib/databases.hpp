#pragma once
// The databases' passphrase holder, the keyring that keeps the passphrase and
// the key-value database, as the setup hook makes them: nothing is opened.
#include <memory>
#include <string_view>

#include "corvane/install/setup.hpp"
#include "error/error.hpp"
#include "platform/chosen_secret_store.hpp"
#include "service/kv_store/kv_database.hpp"
#include "shell/fwd.hpp"

namespace quenlo::lib {

// Registers an empty passphrase holder, the keyring over the chosen secret
// store, then the key-value database. Callers that come before the
// initialisation task made a table wait for it.
Result<void> install_databases(const corvane::install::Setup& setup, platform::PasswordStore password_store);

// The secret store that keeps the databases' passphrase, as chosen; the
// basic store guards the databases that the app manages by then.
std::shared_ptr<platform::SecretStore> secret_store(const shell::App& app, platform::PasswordStore chosen);

// The key-value database as the setup hook makes it: the file
// "databases_sqlite/<stores_file_name>.db" under the local data directory,
// statement logging only when the level is exactly "trace". Nothing is opened.
Result<service::kv_store::KvDatabase> kv_database(std::string_view stores_file_name, std::string_view logging_level,
                                                  service::kv_store::KvDatabase::Dependencies deps);

}  // namespace quenlo::lib
