// The basic store's file and the choice between the two stores: what the
// file looks like on disk, which files it refuses to trust, and why a
// missing file is "nothing stored" only where no other place keeps a secret.
#include "platform/basic_secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/chosen_secret_store.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

// Exercises the store that keeps secrets in one file of the user, and the wrapper that chooses
// between it and the secret service. The BasicStore fixture gives the store a file path, an
// in-memory store in the place of the secret service and a callback that names database files; the
// tests arrange these and then look at the answers and the disk. A doubtful file is refused and
// left as it was, and a missing one means "nothing stored" only if no other place hints at a
// secret. ChosenStore checks that the two places are not mixed up.
const SecretItemId kItem{"ql.service", "ql.account"};
const SecretItemId kOther{"ql.service", "ql.other"};

// A store whose every operation fails with one status.
class FailingStore final : public SecretStore {
 public:
  explicit FailingStore(std::int32_t status) : status_(status) {}
  SecretResult<std::optional<std::string>> read(const SecretItemId&) override { return failure(); }
  SecretResult<void> write(const SecretItemId&, std::string_view, std::string_view) override { return failure(); }
  SecretResult<void> erase(const SecretItemId&) override { return failure(); }

 private:
  // std::unexpected converts to each of the three result types, so one helper serves read, write
  // and erase.
  std::unexpected<SecretStoreError> failure() const {
    return std::unexpected(SecretStoreError{status_, "connecting to the secret service: Cannot autolaunch D-Bus"});
  }
  std::int32_t status_;
};

// The mask keeps the set-user, set-group and sticky bits beside the permission bits, so a stray
// special bit fails the comparison too. If stat fails, the zeroed structure gives mode 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order of the members matters: dir is built from tmp, and file from dir. Neither the
// directory nor the file exists at first, so a test starts with nothing stored.
struct BasicStore : ::testing::Test {
  test_support::TempDir tmp;
  fs::path dir = tmp.path() / "config" / "quenlo";
  fs::path file = dir / "secrets";
  std::shared_ptr<MemorySecretStore> service = std::make_shared<MemorySecretStore>();
  std::vector<fs::path> data;

  // The callback reads data when it is called, so a test may fill the list after making the store.
  // It captures the fixture, which therefore has to outlive the store.
  std::shared_ptr<SecretStore> make(std::shared_ptr<SecretStore> other = nullptr) {
    return make_basic_secret_store(
        {.file = file, .other_store = other ? other : service, .data_files = [this] { return data; }});
  }

  // A file written by hand, as a user or another program might leave it.
  void plant(const std::string& text, unsigned mode) {
    fs::create_directories(dir);
    std::ofstream(file, std::ios::trunc) << text;
    // The mode is set after writing because the umask has its say when a file is created.
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
};

TEST_F(BasicStore, KeepsSecretsInOnePrivateFileThatTheLastEraseRemoves) {
  auto store = make();
  // A quote, bytes beyond ASCII, a newline and a control byte: written raw, the newline alone
  // would break a file that keeps one secret to a line.
  const std::string secret = "it's a p\xC3\xA4ss\nphrase \x01";
  ASSERT_TRUE(store->write(kItem, "label", secret));
  ASSERT_TRUE(store->write(kOther, "label", "other"));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Nothing else is left beside it: the temporary copies were renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(read_text(file).find("p\xC3\xA4ss"), std::string::npos) << "bytes are written as hex";

  // Another store over the same file reads what this one wrote.
  auto again = make();
  EXPECT_EQ(again->read(kItem).value(), secret);
  // Two stores are open over one file. A write through one must show in the next read through the
  // other, so neither may answer from contents it read earlier.
  ASSERT_TRUE(again->write(kItem, "label", "replaced"));
  EXPECT_EQ(store->read(kItem).value(), "replaced");
  EXPECT_EQ(store->read(kOther).value(), "other");

  ASSERT_TRUE(store->erase(kItem));
  EXPECT_EQ(store->read(kItem).value(), std::nullopt);
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(store->erase(kOther));
  EXPECT_FALSE(fs::exists(file));
  // Once it had its file, a missing one is only what was erased, even
  // beside a database.
  data = {tmp.path() / "present.db"};
  std::ofstream(data[0]) << "x";
  // It matters that this is the store object that wrote the file. The cases further down, with a
  // newly made store beside a database, expect an error instead.
  EXPECT_EQ(store->read(kItem).value(), std::nullopt);
  EXPECT_TRUE(store->erase(kItem));
}

TEST_F(BasicStore, ADirectoryOthersMayEnterIsClosedBeforeTheFileGoesIn) {
  fs::create_directories(dir);
  // The directory is already there, so creating it cannot set its mode; the write has to tighten
  // 0755 to 0700 itself.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(make()->write(kItem, "label", "secret"));
  EXPECT_EQ(mode_of(dir), 0700u);
}

// One way to spoil the file. The function gets the whole fixture, so it can also put a link in the
// file's place, and said lists pieces of the error's description rather than all of it.
struct Refusal {
  const char* name;
  std::function<void(BasicStore&)> plant;
  std::int32_t status;
  std::vector<std::string> said;  // with "<file>" for the file's path
};

TEST_F(BasicStore, AFileThatIsNotTheUsersAloneOrNotOursIsRefusedUnreadAndKept) {
  // A line holds the service, the account and the value in hex. It is valid by itself, so in the
  // mode and link cases the refusal can only come from the mode or the link.
  const std::string good = "ql.service ql.account 6f6b\n";
  const std::vector<Refusal> cases = {
      {"readable by the group", [&](BasicStore& t) { t.plant(good, 0640); }, secret_status::file_refused,
       {"<file> may be opened by others (mode 0640)", "chmod 600 <file>"}},
      {"readable by others", [&](BasicStore& t) { t.plant(good, 0604); }, secret_status::file_refused,
       {"(mode 0604)", "chmod 600 <file>"}},
      {"writable by the group", [&](BasicStore& t) { t.plant(good, 0620); }, secret_status::file_refused,
       {"(mode 0620)", "chmod 600 <file>"}},
      {"a symbolic link",
       [&](BasicStore& t) {
         // The target has the right mode and contents, which leaves the link as the only ground
         // for refusal.
         t.plant(good, 0600);
         fs::rename(t.file, t.dir / "real");
         fs::create_symlink(t.dir / "real", t.file);
       },
       secret_status::file_refused, {"<file> is a symbolic link"}},
      {"a line that is no secret", [&](BasicStore& t) { t.plant(good + "ql.service ql.x zz\n", 0600); },
       secret_status::malformed, {"line 2 of <file>"}},
      {"too large", [&](BasicStore& t) { t.plant(good + "#" + std::string(70 * 1024, 'x') + "\n", 0600); },
       secret_status::malformed, {"<file> is larger"}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a link left by one case would make the next plant() write into its target.
    fs::remove_all(dir);
    c.plant(*this);
    const std::string before = read_text(dir / (fs::is_symlink(file) ? "real" : "secrets"));
    auto store = make();
    // Round 0 reads, 1 writes and 2 erases. The changing operations must refuse as well, or they
    // would replace a file whose other secrets they could not read.
    for (int op = 0; op < 3; ++op) {
      SecretResult<void> result;
      if (op == 0) {
        // The read has another result type, so its error is carried over. If the read succeeds,
        // result stays good and the assertion below fails.
        if (auto read = store->read(kItem); !read) result = std::unexpected(read.error());
      } else {
        result = op == 1 ? store->write(kItem, "label", "new") : store->erase(kItem);
      }
      ASSERT_FALSE(result) << op;
      EXPECT_EQ(result.error().status, c.status);
      // Copied, because the marker is replaced in place; 6 is its length. Only the first marker is
      // replaced, and no piece has more than one.
      for (std::string said : c.said) {
        if (const auto at = said.find("<file>"); at != std::string::npos) said.replace(at, 6, file.string());
        EXPECT_NE(result.error().description.find(said), std::string::npos) << result.error().description;
      }
    }
    // The name is chosen again on purpose. Had an operation replaced the link, secrets would be
    // read and differ; had it written through the link, the change would show in real.
    EXPECT_EQ(read_text(dir / (fs::is_symlink(file) ? "real" : "secrets")), before);
  }
}

TEST_F(BasicStore, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  plant("ql.service ql.account 6f6b\n", 0600);
  // The mode stays at 0600 and root could read the file anyway, so the refusal can rest on the
  // owner alone.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto read = make()->read(kItem);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, secret_status::file_refused);
  EXPECT_NE(read.error().description.find(file.string() + " belongs to user 65534, not to you"), std::string::npos)
      << read.error().description;
}

TEST_F(BasicStore, WithoutAFileNothingIsStoredOnlyWhereNoOtherPlaceKeepsTheSecret) {
  // Nothing anywhere, and no secret service at all: a first start.
  EXPECT_EQ(make(std::make_shared<FailingStore>(secret_status::unavailable))->read(kItem).value(), std::nullopt);
  // Here the secret service answers, and has nothing. Together with the unavailable one above,
  // these are the two states of it that allow an empty answer without an error.
  EXPECT_EQ(make()->read(kItem).value(), std::nullopt);

  struct Case {
    const char* name;
    // Sets the scene for the case and returns the store that takes the place of the secret
    // service.
    std::function<std::shared_ptr<SecretStore>(BasicStore&)> other;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"the secret service holds it",
       [](BasicStore& t) {
         EXPECT_TRUE(t.service->write(kItem, "label", "kept there"));
         return t.service;
       },
       {"no file <file> holds this secret, but the secret service does",
        "start Quenlo without --password-store=basic"}},
      {"the secret service is locked",
       [](BasicStore&) { return std::make_shared<FailingStore>(secret_status::locked); },
       {"the secret service cannot tell whether it does", "unlock the keyring"}},
      {"a database exists",
       [](BasicStore& t) {
         // The first path is never created and has to be passed over. The second exists, so the
         // message names that file and the folder to move away.
         t.data = {t.tmp.path() / "absent.db", t.tmp.path() / "databases" / "present.db"};
         fs::create_directories(t.data[1].parent_path());
         std::ofstream(t.data[1]) << "x";
         return t.service;
       },
       {"but " + (tmp.path() / "databases" / "present.db").string() + " exists",
        "move " + (tmp.path() / "databases").string() + " away"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset comes before c.other runs, because that call fills the service or the list for its
    // case.
    service = std::make_shared<MemorySecretStore>();
    data.clear();
    auto store = make(c.other(*this));
    // Asked again, it says so again: nothing was made in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto read = store->read(kItem);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().status, secret_status::other_store);
      for (std::string said : c.said) {
        if (const auto at = said.find("<file>"); at != std::string::npos) said.replace(at, 6, file.string());
        EXPECT_NE(read.error().description.find(said), std::string::npos) << read.error().description;
      }
    }
    // A refused read must not leave an empty file behind: with a file in place, a missing item
    // reads as "nothing stored", and the hint at the other place would be lost.
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(BasicStore, WithoutADirectoryEveryOperationSaysWhy) {
  // An empty path is the case where no configuration directory was found. The other store and the
  // callback are null, so the error has to come before either is needed.
  auto store = make_basic_secret_store({.file = {}, .other_store = nullptr, .data_files = nullptr});
  auto read = store->read(kItem);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().description.find("set HOME or XDG_CONFIG_HOME"), std::string::npos);
  EXPECT_FALSE(store->write(kItem, "label", "x"));
}

TEST(BasicSecretFile, LiesUnderTheConfigurationHome) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  // The values are copied because setenv and unsetenv may invalidate what getenv returned. The
  // optional keeps an unset variable apart from an empty one, so it can be unset again at the end.
  const std::optional<std::string> config = saved_config ? std::optional<std::string>(saved_config) : std::nullopt;
  const std::optional<std::string> home = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  struct Case {
    std::optional<std::string> config, home, file;
  };
  // An absolute XDG_CONFIG_HOME wins. A relative one is passed over in favour of .config under
  // HOME, and a relative HOME is not used either, which leaves no path at all.
  const Case cases[] = {
      {"/x/config", "/x/home", "/x/config/quenlo/secrets"},
      {std::nullopt, "/x/home", "/x/home/.config/quenlo/secrets"},
      {"relative", "/x/home", "/x/home/.config/quenlo/secrets"},
      {std::nullopt, "relative", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  auto put = [](const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  };
  for (const Case& c : cases) {
    put("XDG_CONFIG_HOME", c.config);
    put("HOME", c.home);
    const auto file = basic_secret_file();
    EXPECT_EQ(file ? std::optional<std::string>(file->string()) : std::nullopt, c.file);
  }
  // The loop uses EXPECT_EQ, which carries on after a mismatch, so the old values are put back
  // even when a case fails.
  put("XDG_CONFIG_HOME", config);
  put("HOME", home);
}

// Adds the choosing wrapper. Both kinds of store get the same file path and data list, so what one
// kind writes to the file is there for the other to notice.
struct ChosenStore : BasicStore {
  std::shared_ptr<SecretStore> chosen(PasswordStore store, std::shared_ptr<SecretStore> secret_service = nullptr) {
    return make_chosen_secret_store({.store = store,
                                     .basic_file = file,
                                     .data_files = [this] { return data; },
                                     .secret_service = secret_service ? secret_service : service});
  }
};

TEST_F(ChosenStore, TheSecretServiceIsNotAskedWhileTheBasicStoresFileExists) {
  ASSERT_TRUE(chosen(PasswordStore::basic)->write(kItem, "label", "in the file"));
  // The two places hold different values for one item, so each later answer shows which place it
  // came from.
  ASSERT_TRUE(service->write(kItem, "label", "in the service"));
  auto store = chosen(PasswordStore::secret_service);
  auto read = store->read(kItem);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, secret_status::other_store);
  EXPECT_EQ(read.error().description, file.string() + " holds the secrets of starts with --password-store=basic: "
                                                      "start Quenlo with --password-store=basic to use them");
  ASSERT_FALSE(store->write(kItem, "label", "new"));
  // The refused write did not get through to the service behind the wrapper.
  EXPECT_EQ(service->read(kItem).value(), "in the service");
  EXPECT_EQ(chosen(PasswordStore::basic)->read(kItem).value(), "in the file");

  // Without the file it is the secret service as it is.
  ASSERT_TRUE(remove_basic_secret_file(file));
  // This is the same store object that refused before, so the file is looked for at each operation
  // and not once when the store is made.
  EXPECT_EQ(store->read(kItem).value(), "in the service");
  EXPECT_TRUE(remove_basic_secret_file(file)) << "a missing file is removed already";
}

TEST_F(ChosenStore, AMissingSecretServiceNamesTheWayOut) {
  auto store = chosen(PasswordStore::secret_service, std::make_shared<FailingStore>(secret_status::unavailable));
  auto read = store->read(kItem);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, secret_status::unavailable);
  // The advice is added after a semicolon to the service's own text, and the status passes through
  // unchanged.
  EXPECT_EQ(read.error().description,
            "connecting to the secret service: Cannot autolaunch D-Bus; start Quenlo inside a desktop session with a "
            "keyring, or with --password-store=basic to keep the passphrase in a file only you can read");
  // A locked keyring is another matter: it says only that.
  auto locked = chosen(PasswordStore::secret_service, std::make_shared<FailingStore>(secret_status::locked))->read(kItem);
  ASSERT_FALSE(locked);
  // FailingStore gives the same text for both statuses, so the advice has to depend on the status
  // and not on the words.
  EXPECT_EQ(locked.error().description.find("--password-store"), std::string::npos);
}

TEST(PasswordStoreNamed, TakesTheTwoNamesOnly) {
  EXPECT_EQ(password_store_named("secret-service"), PasswordStore::secret_service);
  EXPECT_EQ(password_store_named("basic"), PasswordStore::basic);
  // The match is exact: a capital letter or a trailing space is enough to get no value, and so is
  // the empty name.
  for (std::string_view other : {"", "Basic", "gnome-libsecret", "kwallet", "basic "})
    EXPECT_EQ(password_store_named(other), std::nullopt) << other;
}

}  // namespace
}  // namespace quenlo::platform
