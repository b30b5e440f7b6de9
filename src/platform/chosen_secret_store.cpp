/*
 * Builds the one secret store the program uses from the chosen option. For the secret service, a
 * thin wrapper forwards each call, after reads and writes have checked that no basic file exists.
 * For the basic store, the service is handed along as the other store to ask. The file check runs
 * anew on each read or write, so a file that appears or goes later counts from the next call.
 */
#include "platform/chosen_secret_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "error/error.hpp"
#include "platform/basic_secret_store.hpp"
#include "platform/libsecret_store.hpp"

namespace quenlo::platform {
namespace {

// Starts with "; " because it is appended to an existing error description.
constexpr std::string_view kWithoutService =
    "; start Quenlo inside a desktop session with a keyring, or with --password-store=basic to keep the passphrase "
    "in a file only you can read";

template <class T>
SecretResult<T> with_way_out(SecretResult<T> result) {
  // Other failures pass unchanged: the hint helps only when the service cannot be reached.
  if (!result && result.error().status == secret_status::unavailable) result.error().description += kWithoutService;
  return result;
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::shared_ptr<SecretStore> service, std::filesystem::path basic_file)
      : service_(std::move(service)), basic_file_(std::move(basic_file)) {}

  SecretResult<std::optional<std::string>> read(const SecretItemId& id) override {
    TRY(no_basic_file());
    return with_way_out(service_->read(id));
  }
  SecretResult<void> write(const SecretItemId& id, std::string_view label, std::string_view secret) override {
    // Writing past this check would leave one secret in the service and another in the file.
    TRY(no_basic_file());
    return with_way_out(service_->write(id, label, secret));
  }
  // Erasing loses nothing that the file keeps.
  SecretResult<void> erase(const SecretItemId& id) override { return with_way_out(service_->erase(id)); }

 private:
  // The file holds the secrets of earlier starts with the basic store: the
  // secret service's answer, found or not, is not theirs.
  SecretResult<void> no_basic_file() const {
    if (basic_file_.empty()) return {};
    struct stat st {};
    // Only ENOENT proves absence, a missing parent directory included. On EACCES the file may
    // exist, so the call is refused; lstat makes a dangling link count as present too.
    if (::lstat(basic_file_.c_str(), &st) != 0 && errno == ENOENT) return {};
    return std::unexpected(SecretStoreError{
        secret_status::other_store, basic_file_.string() + " holds the secrets of starts with --password-store=basic: "
                                                           "start Quenlo with --password-store=basic to use them"});
  }

  std::shared_ptr<SecretStore> service_;
  std::filesystem::path basic_file_;
};

}  // namespace

// Matches exactly: "Basic" or an empty value gives nullopt.
std::optional<PasswordStore> password_store_named(std::string_view value) noexcept {
  if (value == "secret-service") return PasswordStore::secret_service;
  if (value == "basic") return PasswordStore::basic;
  return std::nullopt;
}

std::shared_ptr<SecretStore> make_chosen_secret_store(ChosenSecretStoreOptions options) {
  // Needed for either choice, as the basic store consults it too.
  std::shared_ptr<SecretStore> service = options.secret_service ? options.secret_service : make_libsecret_store();
  if (options.store == PasswordStore::secret_service)
    return std::make_shared<SecretServiceStore>(std::move(service), std::move(options.basic_file));
  return make_basic_secret_store({.file = std::move(options.basic_file),
                                  .other_store = std::move(service),
                                  .data_files = std::move(options.data_files)});
}

}  // namespace quenlo::platform
