/*
 * Checks what KvStore writes and returns: values stored as compact JSON text, read back by type,
 * with each failure carrying the context of its operation. A test takes a table from the fixture's
 * KvDatabase, normally creates it with init_table(), and runs operations on a runtime with a
 * single worker. Two helpers go past the store through the same pool, one to plant text that the
 * store would not write and one to see what really lies in the rows.
 */
#include "service/kv_store/kv_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/support/sql_test_support.hpp"

namespace quenlo::service::kv_store {
namespace {

using Json = nlohmann::json;
using ::testing::UnorderedElementsAre;

struct KvStoreTest : ::testing::Test {
  // One worker: tasks started one after the other begin in that order.
  sql_test::TestRuntime rt{1};
  sql_test::TempDir dir;
  // Declared after dir because its initializer uses the path, and so destroyed before the
  // directory. The secret store is in memory and new for each test, so the key is too.
  KvDatabase db{dir / "stores.db", false,
                {sql::encryption_key::DatabaseEncryptionKey(),
                 std::make_shared<secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>()),
                 {}}};

  KvStore table(std::string_view name = "user_settings") { return db.table(name).value(); }
  // Writes a row's text as it is, bypassing the JSON form.
  void put_raw(const KvStore& t, const std::string& key, const std::string& text) {
    // Key and text are bound as parameters, but SQL cannot bind a table name, so the quoted name
    // goes into the statement itself.
    std::vector<sql::Value> params{key, text};
    ASSERT_TRUE(rt.run(rt.run(db.pool()).value().execute("INSERT OR REPLACE INTO " + t.quoted_name() + " VALUES (?, ?)",
                                                         params)));
  }
  // The query sets no order, so callers compare the rows without regard to order.
  std::vector<std::pair<std::string, std::string>> raw_rows(const KvStore& t) {
    std::vector<std::pair<std::string, std::string>> out;
    auto rows = rt.run(rt.run(db.pool()).value().fetch_all("SELECT key, value FROM " + t.quoted_name())).value();
    for (const auto& row : rows)
      out.emplace_back(row.get<std::string>("key").value(), row.get<std::string>("value").value());
    return out;
  }
};

TEST_F(KvStoreTest, TableNamesFollowTheRule) {
  // A name starts with a lower-case letter and goes on with lower-case letters, digits or
  // underscores.
  for (std::string ok : {"user_settings", "a", "a1_", "z9_x"}) {
    auto t = db.table(ok);
    ASSERT_TRUE(t) << ok;
    EXPECT_EQ(t->name(), ok);
    EXPECT_EQ(t->quoted_name(), "\"" + ok + "\"");
  }
  // Each entry breaks the rule in one place, such as a digit or underscore at the start, a capital
  // at the start or later, or bytes outside ASCII. The error repeats the name as it was given.
  for (std::string bad : {"", "User_settings", "a-b", "1abc", "_abc", "caf\xC3\xA9", "a b", "a.b", "a\"b", "aB"}) {
    auto t = db.table(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message(), "kv-store-invalid-table-name " + bad);
  }
}

TEST_F(KvStoreTest, ValuesRoundTripAsCompactJson) {
  KvStore t = table();
  ASSERT_TRUE(rt.run(t.init_table()));
  ASSERT_TRUE(rt.run(t.init_table())) << "creating an existing table succeeds";

  ASSERT_TRUE(rt.run(t.set("jobs", std::uint64_t{4})));
  ASSERT_TRUE(rt.run(t.set("flag", true)));
  ASSERT_TRUE(rt.run(t.set("text", std::string("a \"quoted\" text"))));
  // The members are given as b, a but stored as a, b, because nlohmann's default object keeps its
  // keys sorted. The raw text checked below depends on that.
  ASSERT_TRUE(rt.run(t.set("obj", Json{{"b", 1}, {"a", {1, 2}}})));
  ASSERT_TRUE(rt.run(t.set("empty", std::optional<std::string>())));
  ASSERT_TRUE(rt.run(t.set("ids", std::vector<std::string>{"x", "y"})));

  EXPECT_EQ(rt.run(t.get<std::uint64_t>("jobs")).value(), 4u);
  EXPECT_EQ(rt.run(t.get<bool>("flag")).value(), true);
  EXPECT_EQ(rt.run(t.get<std::string>("text")).value(), "a \"quoted\" text");
  EXPECT_EQ(rt.run(t.get<Json>("obj")).value(), (Json{{"a", {1, 2}}, {"b", 1}}));
  EXPECT_EQ(rt.run(t.get<std::vector<std::string>>("ids")).value(), (std::vector<std::string>{"x", "y"}));

  // A stored null is a present row with an empty value; a missing key is no row.
  auto stored_null = rt.run(t.get<std::optional<std::string>>("empty")).value();
  // The outer optional says whether there is a row, the inner one whether its value is null. For a
  // missing key the outer one is already empty.
  ASSERT_TRUE(stored_null.has_value());
  EXPECT_FALSE(stored_null->has_value());
  EXPECT_FALSE(rt.run(t.get<std::optional<std::string>>("never")).value().has_value());
  EXPECT_TRUE(rt.run(t.has("empty")).value());
  EXPECT_FALSE(rt.run(t.has("never")).value());

  EXPECT_THAT(raw_rows(t), UnorderedElementsAre(std::pair<std::string, std::string>("jobs", "4"),
                                                std::pair<std::string, std::string>("flag", "true"),
                                                std::pair<std::string, std::string>("text", R"("a \"quoted\" text")"),
                                                std::pair<std::string, std::string>("obj", R"({"a":[1,2],"b":1})"),
                                                std::pair<std::string, std::string>("empty", "null"),
                                                std::pair<std::string, std::string>("ids", R"(["x","y"])")));

  // Replacing keeps one row; deleting a missing key succeeds.
  ASSERT_TRUE(rt.run(t.set("jobs", std::uint64_t{8})));
  EXPECT_EQ(rt.run(t.get<std::uint64_t>("jobs")).value(), 8u);
  // Still six rows, as jobs was replaced and not added a second time. After its removal five are
  // left.
  EXPECT_EQ(raw_rows(t).size(), 6u);
  ASSERT_TRUE(rt.run(t.remove("jobs")));
  ASSERT_TRUE(rt.run(t.remove("jobs")));
  EXPECT_FALSE(rt.run(t.has("jobs")).value());
  EXPECT_EQ(raw_rows(t).size(), 5u);

  // Tables are separate.
  KvStore other = table("other");
  ASSERT_TRUE(rt.run(other.init_table()));
  // A table without rows gives empty lists, not an error.
  EXPECT_TRUE(rt.run(other.values<Json>()).value().empty());
  EXPECT_TRUE(rt.run(other.entries<Json>()).value().empty());
  ASSERT_TRUE(rt.run(other.set("a", 1)));
  ASSERT_TRUE(rt.run(other.set("b", 2)));
  EXPECT_THAT(rt.run(other.values<int>()).value(), UnorderedElementsAre(1, 2));
  EXPECT_THAT(rt.run(other.entries<int>()).value(),
              UnorderedElementsAre(std::pair<std::string, int>("a", 1), std::pair<std::string, int>("b", 2)));
}

TEST_F(KvStoreTest, ValuesThatDoNotReadFailWithTheirContext) {
  KvStore t = table();
  ASSERT_TRUE(rt.run(t.init_table()));
  ASSERT_TRUE(rt.run(t.set("good", std::uint64_t{1})));
  // Two kinds of unreadable row: abc is not JSON at all and fails even when read as Json, while
  // the quoted text is valid JSON and fails only when read as a number.
  put_raw(t, "bad", "abc");
  put_raw(t, "text", "\"text\"");

  EXPECT_EQ(rt.run(t.get<std::uint64_t>("bad")).error().message(), "kv-store-get-deserialize key=bad");
  EXPECT_EQ(rt.run(t.get<Json>("bad")).error().message(), "kv-store-get-deserialize key=bad");
  EXPECT_EQ(rt.run(t.get<std::uint64_t>("text")).error().message(), "kv-store-get-deserialize key=text");
  // One unreadable row fails the whole list, although the row good could be read. Nothing is
  // skipped silently.
  EXPECT_EQ(rt.run(t.values<Json>()).error().message(), "kv-store-values-deserialize");
  EXPECT_EQ(rt.run(t.entries<Json>()).error().message(), "kv-store-entries-deserialize");
  // Nothing is repaired: the text stays as it was.
  EXPECT_THAT(raw_rows(t), ::testing::Contains(std::pair<std::string, std::string>("bad", "abc")));
}

TEST_F(KvStoreTest, StatementFailuresCarryTheOperationsContext) {
  KvStore t = table("never_created");
  // Turns an unexpected success into text, so that it shows as a mismatch instead of asking a
  // success for its error.
  auto message = [](const auto& r) { return r ? std::string("<ok>") : r.error().message(); };
  // Only get names the key in its context. The other operations leave it out, as the expected
  // messages show.
  EXPECT_EQ(message(rt.run(t.get<bool>("k1"))), "kv-store-get k1");
  EXPECT_EQ(message(rt.run(t.set("k2", true))), "kv-store-set");
  EXPECT_EQ(message(rt.run(t.remove("k3"))), "kv-store-delete");
  EXPECT_EQ(message(rt.run(t.has("k4"))), "kv-store-has");
  EXPECT_EQ(message(rt.run(t.values<bool>())), "kv-store-values");
  EXPECT_EQ(message(rt.run(t.entries<bool>())), "kv-store-entries");
  // The context does not replace the cause: SQLite's own message is still part of the rendered
  // error.
  EXPECT_THAT(rt.run(t.has("k4")).error().render(), ::testing::HasSubstr("no such table: never_created"));
}

// While the program starts, an operation that comes before its table was
// created waits for the creation instead of failing on a missing table.
TEST_F(KvStoreTest, HeldTablesAreUsedOnlyOnceCreated) {
  // Has to come before the operations below, which would otherwise run at once and fail on the
  // missing table.
  db.hold_tables_until_created();
  KvStore settings = table();
  // With one worker, both early tasks begin before the creation. They must give the worker back
  // while they wait, or init_table could never run.
  auto early_write = rt.start(settings.set("k", true));
  auto early_read = rt.start(settings.has("other"));
  ASSERT_TRUE(rt.run(settings.init_table()));
  auto written = early_write.get();
  EXPECT_TRUE(written) << written.error().render();
  auto read = early_read.get();
  EXPECT_TRUE(read) << read.error().render();
  EXPECT_EQ(rt.run(settings.get<bool>("k")).value(), std::optional<bool>(true));

  // A table nobody creates holds its callers only until the release.
  KvStore never = table("never_created");
  // Nothing creates this table, so only the release can let the task go on. It then fails with the
  // usual error for a missing table.
  auto waiting = rt.start(never.has("k"));
  db.release_tables();
  auto missing = waiting.get();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().render(), ::testing::HasSubstr("no such table: never_created"));
}

}  // namespace
}  // namespace quenlo::service::kv_store
