// The Secret Service store against a real gnome-keyring in a private session.
#include "platform/libsecret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/keyring_session.hpp"

namespace quenlo::platform {
namespace {

using test::SessionBus;

// The two ids differ only in the account, so a lookup that ignored the account would find one in
// place of the other.
const SecretItemId kItem{"ql.service", "ql.account"};
const SecretItemId kOtherItem{"ql.service", "ql.other-account"};

// Follows one item through its life: absent, written, replaced, erased and erased again.
TEST(LibsecretStore, StoresReadsReplacesAndErases) {
  QUENLO_IN_PRIVATE_SESSION(SessionBus::keyring);
  auto store = make_libsecret_store();

  auto missing = store->read(kItem);
  ASSERT_TRUE(missing) << missing.error().description;
  // Absence is a successful read with an empty optional, which keeps it apart from an error.
  EXPECT_FALSE(missing->has_value());

  // The quote and the two-byte UTF-8 character check that the secret comes back byte for byte. The
  // hex escape ends at the "s", which is not a hex digit.
  const std::string value = "it's a p\xC3\xA4ssphrase";
  ASSERT_TRUE(store->write(kItem, "label one", value));
  auto read = store->read(kItem);
  ASSERT_TRUE(read) << read.error().description;
  EXPECT_EQ(read->value_or("<none>"), value);
  EXPECT_FALSE(store->read(kOtherItem).value().has_value());

  // A second write replaces the secret and label of the same item.
  ASSERT_TRUE(store->write(kItem, "label two", "second"));
  EXPECT_EQ(store->read(kItem).value().value_or("<none>"), "second");
  const auto items = test::items_with_schema(std::string(kLibsecretSchemaName));
  // Asks the service directly and not through the store: a write that added a second item instead
  // of replacing the first would give 2 here.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "label two");
  EXPECT_EQ(items[0].attributes.at("service"), kItem.service);
  EXPECT_EQ(items[0].attributes.at("account"), kItem.account);

  ASSERT_TRUE(store->erase(kItem));
  EXPECT_FALSE(store->read(kItem).value().has_value());
  // Erasing what is not there succeeds.
  auto again = store->erase(kItem);
  EXPECT_TRUE(again) << again.error().description;
}

// Places an item with the store's schema and attributes in the session collection, where a plain
// write to the default collection would not touch it.
TEST(LibsecretStore, WriteUpdatesAnExistingItemWhereverItIs) {
  QUENLO_IN_PRIVATE_SESSION(SessionBus::keyring);
  const std::string schema(kLibsecretSchemaName);
  test::store_in_session_collection({{"xdg:schema", schema}, {"service", kItem.service}, {"account", kItem.account}},
                                    "old");
  auto store = make_libsecret_store();
  EXPECT_EQ(store->read(kItem).value().value_or("<none>"), "old");

  ASSERT_TRUE(store->write(kItem, "label", "new"));
  EXPECT_EQ(store->read(kItem).value().value_or("<none>"), "new");
  const auto items = test::items_with_schema(schema);
  ASSERT_EQ(items.size(), 1u);
  // Together with the count of one, the path shows that the existing item was updated in place and
  // no copy was made in the default collection.
  EXPECT_TRUE(items[0].path.starts_with("/org/freedesktop/secrets/collection/session/")) << items[0].path;
  EXPECT_EQ(items[0].label, "label");
}

TEST(LibsecretStore, LockedCollectionIsAnErrorNeverNotFound) {
  QUENLO_IN_PRIVATE_SESSION(SessionBus::keyring);
  auto store = make_libsecret_store();
  ASSERT_TRUE(store->write(kItem, "label", "secret"));
  // Locked only after the write, which needs an open collection.
  test::lock_default_collection();

  // Neither the stored item nor a missing one may read as absent, and nothing
  // unlocks or prompts.
  for (const auto& id : {kItem, kOtherItem}) {
    // Names the account in a failure, since both ids run through the same checks.
    SCOPED_TRACE(id.account);
    auto read = store->read(id);
    ASSERT_FALSE(read) << "read answered without error";
    EXPECT_EQ(read.error().status, secret_status::locked) << read.error().description;
    auto erased = store->erase(id);
    ASSERT_FALSE(erased);
    EXPECT_EQ(erased.error().status, secret_status::locked) << erased.error().description;
    auto written = store->write(id, "label", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().status, secret_status::locked) << written.error().description;
  }
}

// Checks read, write and erase alike. A failed ASSERT leaves only this helper, so the later
// operations are then not tried.
void expect_unavailable(SecretStore& store) {
  auto read = store.read(kItem);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, secret_status::unavailable) << read.error().description;
  auto written = store.write(kItem, "label", "secret");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().status, secret_status::unavailable) << written.error().description;
  auto erased = store.erase(kItem);
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error().status, secret_status::unavailable) << erased.error().description;
}

TEST(LibsecretStore, NoSecretServiceOnTheBusIsAnError) {
  QUENLO_IN_PRIVATE_SESSION(SessionBus::none);
  expect_unavailable(*make_libsecret_store());
}

TEST(LibsecretStore, NoSessionBusIsAnError) {
  QUENLO_IN_PRIVATE_SESSION(SessionBus::none);
  // Set once the body is inside the session and before the store is made. The bus itself still
  // runs; only the address leads nowhere, unlike the case above, where the bus answers but has no
  // service.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenlo-test-bus", 1), 0);
  expect_unavailable(*make_libsecret_store());
}

}  // namespace
}  // namespace quenlo::platform
