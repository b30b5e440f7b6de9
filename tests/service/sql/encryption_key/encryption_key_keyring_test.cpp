// The passphrase over a real gnome-keyring in a private session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/keyring_session.hpp"
#include "platform/libsecret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"

namespace quenlo::service::sql::encryption_key {
namespace {

using secure_storage::SecureStorage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PassphraseKeyring, CreatedOnceThenFoundByTheNextStart) {
  QUENLO_IN_PRIVATE_SESSION(test::SessionBus::keyring);
  SecureStorage storage(platform::make_libsecret_store());
  auto created = DatabaseEncryptionKey().get_or_create(storage);
  ASSERT_TRUE(created) << created.error().render();
  EXPECT_EQ(created->size(), 64u);
  // A new holder has an empty cache, so it can only give the same passphrase by reading it from
  // the keyring.
  auto found = DatabaseEncryptionKey().get_or_create(storage);
  ASSERT_TRUE(found) << found.error().render();
  EXPECT_EQ(*found, *created);
}

TEST(PassphraseKeyring, LockedKeyringFailsWithoutCreating) {
  QUENLO_IN_PRIVATE_SESSION(test::SessionBus::keyring);
  SecureStorage storage(platform::make_libsecret_store());
  // Locking must lead to a failed read. If it looked like a missing item, a new passphrase would
  // be made and a database under the old one could no longer be opened.
  test::lock_default_collection();
  auto failed = DatabaseEncryptionKey().get_or_create(storage);
  ASSERT_FALSE(failed);
  const auto chain = failed.error().chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "database-encryption-key-get-secure-storage");
  EXPECT_EQ(chain[1], "secure-storage-macos-get-generic-password");
  // The text after "message=" is left open, so that only the id and the status are pinned.
  EXPECT_THAT(chain[2], StartsWith("security-secitem-copy-matching code=-25308 message="));
  const auto* security = failed.error().find<secure_storage::SecurityError>();
  ASSERT_NE(security, nullptr);
  EXPECT_EQ(security->status, platform::secret_status::locked);
  // The search goes by schema and not by item id, so an item stored under an unexpected name would
  // be noticed too.
  EXPECT_TRUE(test::items_with_schema(std::string(platform::kLibsecretSchemaName)).empty());
}

TEST(PassphraseKeyring, NoSecretServiceFailsWithoutCreating) {
  QUENLO_IN_PRIVATE_SESSION(test::SessionBus::none);
  SecureStorage storage(platform::make_libsecret_store());
  auto failed = DatabaseEncryptionKey().get_or_create(storage);
  ASSERT_FALSE(failed);
  // With no service on the bus the status is -25291 instead of -25308, so callers can tell it from
  // a locked keyring.
  EXPECT_THAT(failed.error().chain().at(2), StartsWith("security-secitem-copy-matching code=-25291 message="));
}

}  // namespace
}  // namespace quenlo::service::sql::encryption_key
