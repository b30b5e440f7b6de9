/*
 * Checks SecureStorage from both sides: what it hands back to callers and what it leaves in the
 * store behind it. One store keeps its items in memory, so the tests can compare raw ids, labels
 * and bytes; the other fails each call, so the error chains can be compared word for word. Chains
 * read from the outside in: the first entry names the operation, the last holds the detail of the
 * cause.
 */
#include "service/secure_storage/secure_storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory_secret_store.hpp"

namespace quenlo::service::secure_storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Item names decide where existing secrets are found: they must never change.
// Computed independently: "ql." + hex(sha256("com.quenlo" + ".quenlo.secrets.storage." + "v2" + "." + text)).
TEST(SecureStorage, ItemNamesArePinned) {
  EXPECT_EQ(SecureStorage::item_name("generic-password-service"),
            "ql.6d78a363be0b9a8ab326b1a17aca20b2971c954b9a1392b00dd004ecc516eea1");
  EXPECT_EQ(SecureStorage::item_name("database-encryption-key"),
            "ql.a0556c6023612d83bf380742a89a26c3b1f13283be8e91e4b02806eb44057f7a");
  EXPECT_EQ(SecureStorage::item_name(""), "ql.9277a4e36e7283241ba03f66137667abc0ee28b3bde18a8258e1ee43562bb5cb");
  SecureStorage storage(std::make_shared<platform::MemorySecretStore>());
  // The service half of an item id is itself a hashed name of a fixed text. A change to the
  // hashing would therefore lose existing items through the service as well as the account.
  EXPECT_EQ(storage.service_name(), SecureStorage::item_name("generic-password-service"));
}

TEST(SecureStorage, StoresUnderHashedNamesAndReplacesInPlace) {
  auto memory = std::make_shared<platform::MemorySecretStore>();
  SecureStorage storage(memory);
  // A missing item is a successful read that holds no value. Callers rely on this to tell "nothing
  // stored" from "could not read".
  EXPECT_EQ(storage.get("some-key").value(), std::nullopt);

  ASSERT_TRUE(storage.set("some-key", "first"));
  ASSERT_TRUE(storage.set("some-key", "second value"));
  EXPECT_EQ(storage.get("some-key").value(), "second value");

  const auto items = memory->items();
  // Two writes under one key must leave one item, since both map to the same service and account.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id.service, storage.service_name());
  EXPECT_EQ(items[0].id.account, SecureStorage::item_name("some-key"));
  EXPECT_EQ(items[0].label, "Quenlo " + SecureStorage::item_name("some-key"));
  // The label travels to the store as a separate argument beside the secret, so neither the plain
  // key nor the value may show up in it.
  EXPECT_THAT(items[0].label, Not(HasSubstr("some-key")));
  EXPECT_THAT(items[0].label, Not(HasSubstr("second value")));

  ASSERT_TRUE(storage.remove("some-key"));
  EXPECT_EQ(storage.get("some-key").value(), std::nullopt);
  EXPECT_TRUE(storage.remove("some-key")) << "removing a missing item succeeds";
}

// A store whose every operation fails with one error.
class FailingStore final : public platform::SecretStore {
 public:
  explicit FailingStore(platform::SecretStoreError error) : error_(std::move(error)) {}
  platform::SecretResult<std::optional<std::string>> read(const platform::SecretItemId&) override {
    // The stored error is copied into the result, not moved out, so one store can fail again and
    // again; the failure test calls it three times per case.
    return std::unexpected(error_);
  }
  platform::SecretResult<void> write(const platform::SecretItemId&, std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  platform::SecretResult<void> erase(const platform::SecretItemId&) override { return std::unexpected(error_); }

 private:
  platform::SecretStoreError error_;
};

// The chains list the outermost context first. One store error leads to three different chains,
// because get, set and remove each add ids of their own.
struct FailureCase {
  const char* name;
  std::int32_t status;
  const char* description;
  std::vector<std::string> get_chain;
  std::vector<std::string> set_chain;
  std::vector<std::string> remove_chain;
};

TEST(SecureStorage, FailuresCarryTheOperationIdsAndStatus) {
  // An empty description turns into "unknown-security-error" in the message. Status 0 also changes
  // the inner id of a read to the one ending in "-null-result", while add and delete keep their
  // usual ids.
  const FailureCase cases[] = {
      {"locked",
       platform::secret_status::locked,
       "collection is locked",
       {"secure-storage-macos-get-generic-password",
        "security-secitem-copy-matching code=-25308 message=collection is locked"},
       {"secure-storage-macos-add-generic-password", "security-secitem-add code=-25308 message=collection is locked"},
       {"secure-storage-macos-clear-generic-password",
        "security-secitem-delete code=-25308 message=collection is locked"}},
      {"no description",
       platform::secret_status::unavailable,
       "",
       {"secure-storage-macos-get-generic-password",
        "security-secitem-copy-matching code=-25291 message=unknown-security-error"},
       {"secure-storage-macos-add-generic-password", "security-secitem-add code=-25291 message=unknown-security-error"},
       {"secure-storage-macos-clear-generic-password",
        "security-secitem-delete code=-25291 message=unknown-security-error"}},
      {"found but no secret",
       platform::secret_status::no_result,
       "item 7",
       {"secure-storage-macos-get-generic-password",
        "security-secitem-copy-matching-null-result code=0 message=item 7"},
       {"secure-storage-macos-add-generic-password", "security-secitem-add code=0 message=item 7"},
       {"secure-storage-macos-clear-generic-password", "security-secitem-delete code=0 message=item 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecureStorage storage(std::make_shared<FailingStore>(platform::SecretStoreError{c.status, c.description}));
    auto got = storage.get("k");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), c.get_chain);
    // The typed error must stay reachable through the added context, so that callers can branch on
    // the status instead of parsing text.
    const auto* security = got.error().find<SecurityError>();
    ASSERT_NE(security, nullptr);
    EXPECT_EQ(security->status, c.status);
    // The typed message is the whole last chain entry, id and code included, and not just the
    // store's description.
    EXPECT_EQ(security->message, c.get_chain.back());

    auto set = storage.set("k", "v");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().chain(), c.set_chain);
    auto removed = storage.remove("k");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().chain(), c.remove_chain);
  }
}

// Validation happens on reading: set accepts any bytes here, and get refuses the broken ones.
TEST(SecureStorage, StoredBytesMustBeUtf8) {
  struct Case {
    std::string bytes;
    const char* message;  // empty: valid
  };
  // "Invalid" gives the length of the good start of the bad sequence and its index; "incomplete"
  // means the text ended inside a sequence. In "x\xE2\x82\x28" two bytes begin a three-byte
  // character at index 1 and 0x28 cannot continue it, hence 2 bytes from index 1. "ok\xE2\x82"
  // simply stops there, hence incomplete from index 2.
  const Case cases[] = {
      {"plain ascii", ""},
      {"\xC3\xBC \xE2\x82\xAC \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF", ""},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xE2\x28\xA1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x90\x80\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // a surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto memory = std::make_shared<platform::MemorySecretStore>();
    SecureStorage storage(memory);
    ASSERT_TRUE(storage.set("k", c.bytes));
    auto got = storage.get("k");
    if (*c.message == '\0') {
      ASSERT_TRUE(got) << got.error().render();
      // The valid texts are all non-empty, so a missing item, which would give "", cannot pass for
      // one of them.
      EXPECT_EQ(got->value_or(""), c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().chain(), ElementsAre("secure-storage-macos-generic-password-utf8", c.message));
      EXPECT_EQ(memory->items().at(0).secret, c.bytes) << "the item is left unchanged";
    }
  }
}

}  // namespace
}  // namespace quenlo::service::secure_storage
