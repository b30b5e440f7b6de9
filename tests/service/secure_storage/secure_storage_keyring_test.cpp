// The secret store over a real gnome-keyring in a private session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/keyring_session.hpp"
#include "platform/libsecret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"

namespace quenlo::service::secure_storage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SecureStorageKeyring, ItemsShowNeitherKeyNorValue) {
  QUENLO_IN_PRIVATE_SESSION(test::SessionBus::keyring);
  SecureStorage storage(platform::make_libsecret_store());
  const std::string key = "database-encryption-key";
  const std::string value = "Zq7secretValueThatMustNotLeak";
  ASSERT_TRUE(storage.set(key, value));
  auto read = storage.get(key);
  ASSERT_TRUE(read) << read.error().render();
  // There are two layers: the read can fail, and it can succeed without finding a value. A missing
  // value becomes an empty string, which fails the comparison.
  EXPECT_EQ(read->value_or(""), value);

  const auto items = test::items_with_schema(std::string(platform::kLibsecretSchemaName));
  // One set() must leave exactly one item, and the assertion also guards the indexing below.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attributes.at("service"), storage.service_name());
  EXPECT_EQ(items[0].attributes.at("account"), SecureStorage::item_name(key));
  // Both secrets are searched for as substrings of the label and of each attribute's value, so
  // embedding one in a longer text would fail as well.
  for (const auto& text : {key, value}) {
    EXPECT_THAT(items[0].label, Not(HasSubstr(text)));
    for (const auto& [name, attribute] : items[0].attributes) EXPECT_THAT(attribute, Not(HasSubstr(text))) << name;
  }
}

}  // namespace
}  // namespace quenlo::service::secure_storage
