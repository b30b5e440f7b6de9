/*
 * Checks how the database passphrase is made, stored and found again. A holder answers from its
 * cache, then from secure storage, and generates a new passphrase only when the storage reports
 * that there is none. A failed read or write caches nothing, so the next call on the same holder
 * starts over. The tests follow this through a store that counts calls, and they feed the
 * generator scripted bytes so that its output can be predicted.
 */
#include "service/sql/encryption_key/encryption_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"

namespace quenlo::service::sql::encryption_key {
namespace {

using secure_storage::SecureStorage;
using ::testing::ElementsAre;

// Counts the calls that reach the memory store; writes can be made to fail.
class CountingStore final : public platform::SecretStore {
 public:
  platform::SecretResult<std::optional<std::string>> read(const platform::SecretItemId& id) override {
    // Counted before forwarding, so a read that fails on a locked store counts as well.
    ++reads;
    return memory.read(id);
  }
  platform::SecretResult<void> write(const platform::SecretItemId& id, std::string_view label,
                                     std::string_view secret) override {
    ++writes;
    // The count has already gone up, so a refused write is included, but nothing reaches the
    // memory store. The write test relies on both.
    if (fail_writes) return std::unexpected(platform::SecretStoreError{platform::secret_status::failed, "disk full"});
    return memory.write(id, label, secret);
  }
  platform::SecretResult<void> erase(const platform::SecretItemId& id) override { return memory.erase(id); }

  // Open to the tests, so they can lock the store or list its items without changing the counts.
  platform::MemorySecretStore memory;
  // The counters are atomic because the concurrency test reaches this store from several threads.
  std::atomic<int> reads = 0;
  std::atomic<int> writes = 0;
  std::atomic<bool> fail_writes = false;
};

struct Fixture : ::testing::Test {
  // Must be declared before storage: members are initialised in declaration order, and storage is
  // built from this pointer.
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  SecureStorage storage{store};

  // This goes through the counting store and adds a read, so tests that check the read count do so
  // before calling it.
  std::optional<std::string> stored() { return storage.get(kStoreKey).value(); }
};

bool in_alphabet(const std::string& text) {
  // An empty text would pass as well, which is why the callers also check the length.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kPassphraseAlphabet.find(c) != std::string_view::npos; });
}

using PassphraseTest = Fixture;

TEST_F(PassphraseTest, FirstUseCreatesStoresAndCaches) {
  DatabaseEncryptionKey key;
  auto first = key.get_or_create(storage);
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_TRUE(in_alphabet(*first)) << *first;
  EXPECT_EQ(store->reads, 1);
  EXPECT_EQ(store->writes, 1);
  EXPECT_EQ(stored(), *first);
  const auto items = store->memory.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id.account, SecureStorage::item_name("database-encryption-key"));

  // The holder and its copies answer from the cache without touching the store.
  store->reads = 0;
  DatabaseEncryptionKey copy = key;
  EXPECT_EQ(key.get_or_create(storage).value(), *first);
  EXPECT_EQ(copy.get_or_create(storage).value(), *first);
  EXPECT_EQ(store->reads, 0);
  EXPECT_EQ(store->writes, 1);

  // A holder of a later start finds the stored passphrase.
  EXPECT_EQ(DatabaseEncryptionKey().get_or_create(storage).value(), *first);
  EXPECT_EQ(store->writes, 1);
}

TEST_F(PassphraseTest, StoredPassphraseIsUsedUnchanged) {
  // These texts differ from what the generator makes in length, and some in alphabet. A stored
  // passphrase must not be judged or replaced, since an existing database may depend on it.
  for (const std::string text : {"short", "it's got 'quotes' and spaces", "\xC3\xA4\xE2\x82\xAC", ""}) {
    ASSERT_TRUE(storage.set(kStoreKey, text));
    EXPECT_EQ(DatabaseEncryptionKey().get_or_create(storage).value(), text);
  }
  EXPECT_EQ(store->writes, 4) << "only the test's own writes";
}

TEST_F(PassphraseTest, FailedReadCreatesNothingAndIsRetried) {
  store->memory.set_locked(true);
  DatabaseEncryptionKey key;
  auto failed = key.get_or_create(storage);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(),
              ElementsAre("database-encryption-key-get-secure-storage", "secure-storage-macos-get-generic-password",
                          "security-secitem-copy-matching code=-25308 message=the secret is in a locked collection"));
  // Writing after a failed read could overwrite a passphrase that is still there and only out of
  // reach.
  EXPECT_EQ(store->writes, 0);

  store->memory.set_locked(false);
  auto later = key.get_or_create(storage);
  ASSERT_TRUE(later) << later.error().render();
  // One failed read and one successful one: the failure was not cached.
  EXPECT_EQ(store->reads, 2);
  EXPECT_EQ(stored(), *later);
}

TEST_F(PassphraseTest, FailedWriteDiscardsTheNewPassphrase) {
  store->fail_writes = true;
  DatabaseEncryptionKey key;
  auto failed = key.get_or_create(storage);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(),
              ElementsAre("database-encryption-key-set-secure-storage", "secure-storage-macos-add-generic-password",
                          "security-secitem-add code=-2070 message=disk full"));
  // A passphrase that could not be stored must not be handed out. A database encrypted with it
  // could not be opened at the next start.
  EXPECT_EQ(stored(), std::nullopt);

  store->fail_writes = false;
  auto later = key.get_or_create(storage);
  ASSERT_TRUE(later) << later.error().render();
  EXPECT_EQ(store->writes, 2);
  EXPECT_EQ(stored(), *later);
}

TEST_F(PassphraseTest, ConcurrentCallersShareOneCreation) {
  DatabaseEncryptionKey key;
  // Sized in advance, so that each thread writes only its own slot and the vector needs no lock.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = key.get_or_create(storage).value_or("<error>"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->writes, 1);
  // The first caller reads and creates while the others wait for its result, so even the lookup
  // happens once.
  EXPECT_EQ(store->reads, 1);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(stored(), results[0]);
}

// Serves bytes from a script; each fill takes as many as it needs.
RandomFill scripted(std::deque<unsigned char>& bytes, int& calls) {
  // The returned function keeps references to both arguments, so they have to outlive it.
  return [&bytes, &calls](std::span<unsigned char> out) {
    ++calls;
    for (auto& b : out) {
      // Running out of script is reported as a failure, so a generator that draws too much ends in
      // an error and not in an endless loop.
      if (bytes.empty()) return false;
      b = bytes.front();
      bytes.pop_front();
    }
    return true;
  };
}

TEST(GeneratePassphrase, TopSixBitsPickTheCharacterAndHighValuesAreDrawnAgain) {
  std::deque<unsigned char> bytes;
  // A whole batch of rejected values (62 and 63 in the top six bits) first.
  for (int i = 0; i < 80; ++i) bytes.push_back(static_cast<unsigned char>(0xF8 + i % 8));
  // Then every byte value in order; the low two bits never matter.
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<unsigned char>(b));
  int calls = 0;
  auto passphrase = generate_passphrase(scripted(bytes, calls));
  ASSERT_TRUE(passphrase) << passphrase.error().render();
  // A byte shifted right by two is the index, so 0 to 3 give A and 4 to 7 give B. The bytes 0 to
  // 63 fill the 64 places with the first sixteen letters, four of each.
  EXPECT_EQ(*passphrase, "AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHHIIIIJJJJKKKKLLLLMMMMNNNNOOOOPPPP");
  // The first fill takes the 80 rejected bytes and the second supplies all 64 characters.
  EXPECT_EQ(calls, 2);

  std::deque<unsigned char> last;
  // 0xF4 >> 2 is 61, the last index of the alphabet. Half of this batch is rejected, so 40
  // characters are kept and the next fill has to supply the other 24.
  for (int i = 0; i < 80; ++i) last.push_back(i % 2 ? 0xF4 /* '9' */ : 0xFC /* rejected */);
  for (int i = 0; i < 80; ++i) last.push_back(0xF4);
  calls = 0;
  EXPECT_EQ(generate_passphrase(scripted(last, calls)).value(), std::string(64, '9'));
}

TEST(GeneratePassphrase, FailingRandomSourceIsAnError) {
  auto failed = generate_passphrase([](std::span<unsigned char>) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("random-bytes-error ")) << failed.error().message();
}

TEST(GeneratePassphrase, SystemSourceGivesAlphabetText) {
  auto a = generate_passphrase();
  auto b = generate_passphrase();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(in_alphabet(*a));
  // Two draws of 64 characters from a working source practically never agree, so equal texts would
  // mean a source that repeats itself.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace quenlo::service::sql::encryption_key
