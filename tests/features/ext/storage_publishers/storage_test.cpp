/*
 * Covers the publishers table in two stages: single entries are read and written as JSON text,
 * then the store links, looks up and removes extensions on a real table. Publisher rows and link
 * rows share that table, kept apart by their key prefix, and a link row names its publisher by id.
 * Linking writes both rows, and a publisher row goes once no link names it. The store tests
 * therefore compare raw rows as well as the results of the calls.
 */
#include "features/ext/storage_publishers/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "features/ext/support/kv_fixture.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::ext::storage_publishers {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// `kPublisherEntry` embeds this text and is compared with the writer's output character by
// character, so the order of the fields matters here.
const std::string kPublisherText = R"({"id":"p","name":"P","url":"https://p.example","publicKey":"a2V5"})";
// The same publisher as `kPublisherText`; the two have to change together.
const Publisher kPublisher{"p", "P", "https://p.example", "a2V5"};

struct EntryCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads as `expected` and is written as `written`
  Entry expected;
  std::string written;
};

class EntryReading : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryReading, ReadsOrRejects) {
  const EntryCase& c = GetParam();
  auto from_text = read_entry(c.text);
  // Rejected rows go through the text reader alone. It is the one that can see a repeated key, as
  // in `type_twice`, because a parsed Json object holds one value per key.
  if (!c.error.empty()) {
    ASSERT_FALSE(from_text);
    EXPECT_THAT(from_text.error().message(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(from_text) << from_text.error().message();
  EXPECT_EQ(*from_text, c.expected);
  // The reader of parsed values must agree with the text reader on every accepted row.
  EXPECT_EQ(read_entry_value(Json::parse(c.text)), c.expected);
  EXPECT_EQ(write_entry(*from_text), c.written);
  EXPECT_EQ(read_entry(write_entry(*from_text)), c.expected);
}

const std::string kPublisherEntry = R"({"type":"publisher","publisher":)" + kPublisherText + "}";
// The writer spells the status out even if the input had none: `link_without_status` is read as
// Unknown and written as this text.
const std::string kUnknownLink =
    R"({"type":"extensionLink","extension_name":"e","publisher_id":"p","verification_status":"unknown"})";

// Accepted rows show what reading tolerates and writing evens out: `tag_last` has its keys in
// reverse order, and `link_verified_as_object` has the status as an object plus an extra key `x`,
// yet both are written with `type` first and the status as plain text. A missing status means
// Unknown, but an unfamiliar one is an error. Rejected rows leave `expected` and `written` empty,
// since the test returns before using them.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryReading,
    ::testing::Values(
        EntryCase{"publisher", kPublisherEntry, "", entry::Publisher{kPublisher}, kPublisherEntry},
        EntryCase{"tag_last",
                  R"({"publisher":{"publicKey":"a2V5","url":"https://p.example","name":"P","id":"p"},"type":"publisher"})",
                  "", entry::Publisher{kPublisher}, kPublisherEntry},
        EntryCase{"link_without_status", R"({"type":"extensionLink","extension_name":"e","publisher_id":"p"})", "",
                  entry::ExtensionLink{"e", "p", VerificationStatus::Unknown}, kUnknownLink},
        EntryCase{"link_verified_as_object",
                  R"({"publisher_id":"p","verification_status":{"verified":null},"x":1,"extension_name":"e",)"
                  R"("type":"extensionLink"})",
                  "", entry::ExtensionLink{"e", "p", VerificationStatus::Verified},
                  R"({"type":"extensionLink","extension_name":"e","publisher_id":"p","verification_status":"verified"})"},
        EntryCase{"status_other_text",
                  R"({"type":"extensionLink","extension_name":"e","publisher_id":"p","verification_status":"trusted"})",
                  "unknown variant `trusted`, expected `verified` or `unknown`", {}, ""},
        EntryCase{"type_capitalised", R"({"type":"Publisher","publisher":)" + kPublisherText + "}",
                  "unknown variant `Publisher`, expected `publisher` or `extensionLink`", {}, ""},
        EntryCase{"without_type", R"({"publisher":)" + kPublisherText + "}", "missing field `type`", {}, ""},
        EntryCase{"type_twice", R"({"type":"publisher","type":"publisher","publisher":)" + kPublisherText + "}",
                  "duplicate field `type`", {}, ""},
        EntryCase{"publisher_without_public_key",
                  R"({"type":"publisher","publisher":{"id":"p","name":"P","url":"u"}})", "missing field `publicKey`",
                  {}, ""},
        EntryCase{"link_without_publisher_id", R"({"type":"extensionLink","extension_name":"e"})",
                  "missing field `publisher_id`", {}, ""},
        EntryCase{"not_an_object", R"("publisher")", "invalid type: string \"publisher\"", {}, ""}),
    test_support::CaseName());

// Ids are not escaped, so "a:b" simply gives "publisher:a:b". The prefix alone keeps a publisher
// "x" and an extension "x" on separate rows.
TEST(EntryKeys, ArePlainConcatenations) {
  EXPECT_EQ(publisher_key("p"), "publisher:p");
  EXPECT_EQ(publisher_key(""), "publisher:");
  EXPECT_EQ(publisher_key("a:b"), "publisher:a:b");
  EXPECT_EQ(extension_link_key("@scope/x"), "extension:@scope/x");
  EXPECT_NE(publisher_key("x"), extension_link_key("x"));
}

// ---------------------------------------------------------------- the store on a real table

class PublishersStore : public test::KvFixture {
 protected:
  // Declared before `store`, which is built from it; members are initialised in this order, and
  // `table` has created the table by then.
  service::kv_store::KvStore t = table("extensions_publishers");
  Storage store{t};

  static Publisher publisher(std::string id, std::string name = "P") {
    return Publisher{std::move(id), std::move(name), "https://p.example", "a2V5"};
  }
  // Spells out the stored text by hand, so link rows are checked independently of `write_entry`.
  // Nothing is escaped, so the arguments must not contain quotes or backslashes.
  static std::string link_text(const std::string& extension, const std::string& id, const char* status) {
    return R"({"type":"extensionLink","extension_name":")" + extension + R"(","publisher_id":")" + id +
           R"(","verification_status":")" + status + R"("})";
  }
  static std::string publisher_text(const std::string& id, const std::string& name = "P") {
    return write_entry(entry::Publisher{publisher(id, name)});
  }
  void link(const std::string& extension, const std::string& id, VerificationStatus status,
            const std::string& name = "P") {
    auto r = rt.run(store.link_extension(extension, publisher(id, name), status));
    // A failed assertion leaves only this helper: the test is marked as failed but carries on
    // after the call.
    ASSERT_TRUE(r) << r.error().render();
  }
};

TEST_F(PublishersStore, LinksRelinksAndRemovesThePublisherWithItsLastLink) {
  link("e1", "p1", VerificationStatus::Verified);
  link("e2", "p1", VerificationStatus::Unknown);
  EXPECT_EQ(raw_rows(t), (std::map<std::string, std::string>{
                             {"extension:e1", link_text("e1", "p1", "verified")},
                             {"extension:e2", link_text("e2", "p1", "unknown")},
                             {"publisher:p1", publisher_text("p1")},
                         }));

  // Again with the same publisher: both rows rewritten, the newest fields win.
  link("e1", "p1", VerificationStatus::Verified, "P renamed");
  EXPECT_EQ(raw_rows(t).at("publisher:p1"), publisher_text("p1", "P renamed"));

  // Re-pointed while e2 still names p1: p1 stays.
  link("e1", "p2", VerificationStatus::Unknown);
  // Two links, e1 to p2 and e2 to p1, plus the two publishers they name.
  EXPECT_EQ(raw_rows(t).size(), 4u);
  EXPECT_EQ(rt.run(store.get_extension_publisher_id("e1")).value(), "p2");
  auto l = rt.run(store.get_extension_link("e1")).value();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->verification_status, VerificationStatus::Unknown);

  // e2 was p1's last link.
  ASSERT_TRUE(rt.run(store.remove_extension("e2")));
  EXPECT_EQ(raw_rows(t), (std::map<std::string, std::string>{
                             {"extension:e1", link_text("e1", "p2", "unknown")},
                             {"publisher:p2", publisher_text("p2")},
                         }));
  // Re-pointing the last link of p2 deletes p2.
  link("e1", "p3", VerificationStatus::Verified);
  // The re-pointing call itself drops p2, without any separate removal.
  EXPECT_FALSE(raw_rows(t).contains("publisher:p2"));
  ASSERT_TRUE(rt.run(store.remove_extension("e1")));
  EXPECT_TRUE(raw_rows(t).empty());
}

// Removing an extension that has no link succeeds, and looking it up gives an empty optional
// instead of an error. The two rows left are the link of e and its publisher.
TEST_F(PublishersStore, RemovingAnExtensionWithoutLinkDeletesNothing) {
  link("e", "p", VerificationStatus::Verified);
  ASSERT_TRUE(rt.run(store.remove_extension("other")));
  EXPECT_EQ(raw_rows(t).size(), 2u);
  EXPECT_EQ(rt.run(store.get_extension_publisher_id("other")).value(), std::nullopt);
}

TEST_F(PublishersStore, ValuesThatAreNoEntryNameNoPublisher) {
  link("e", "p", VerificationStatus::Verified);
  // Carries the id of p but lacks `extension_name`, so it does not read as a link. If it counted
  // as one, publisher:p would survive the removal of e.
  put_raw(t, "junk:1", R"({"type":"extensionLink","publisher_id":"p"})");
  put_raw(t, "junk:2", R"("p")");
  ASSERT_TRUE(rt.run(store.remove_extension("e")));
  auto rows = raw_rows(t);
  EXPECT_FALSE(rows.contains("publisher:p"));
  EXPECT_TRUE(rows.contains("junk:1") && rows.contains("junk:2")) << "not deleted themselves";
}

TEST_F(PublishersStore, LinkLookupsCheckTheRow) {
  // The key says e while the value says f; the store has to notice this before it acts on the row.
  put_raw(t, "extension:e", link_text("f", "p", "verified"));
  put_raw(t, "publisher:p", publisher_text("p"));
  // Both calls have finished before the loop body first runs, because the list is built first. The
  // row count after the loop thus covers the removal as well as the linking to q.
  for (auto r : {rt.run(store.remove_extension("e")),
                 rt.run(store.link_extension("e", publisher("q"), VerificationStatus::Verified))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store-cli-extensions-publishers-extension-link-id-mismatch");
  }
  EXPECT_EQ(raw_rows(t).size(), 2u) << "nothing written or deleted";

  // This value is a readable entry of the wrong kind, which the store reports itself. The "{}"
  // further down is no entry, so that failure comes from the key-value layer and names the key.
  put_raw(t, "extension:e", publisher_text("p"));
  auto as_publisher = rt.run(store.get_extension_publisher_id("e"));
  ASSERT_FALSE(as_publisher);
  EXPECT_EQ(as_publisher.error().message(), "store-cli-extensions-publishers-invalid-extension-link-entry");

  put_raw(t, "extension:e", "{}");
  auto corrupt = rt.run(store.get_extension_link("e"));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "kv-store-get-deserialize key=extension:e");
}

TEST_F(PublishersStore, GetPublisherReadsOnlyPublisherRows) {
  link("e", "p", VerificationStatus::Verified);
  EXPECT_EQ(rt.run(store.get_publisher("p")).value(), publisher("p"));

  // A missing publisher is an error, unlike a missing link, which is an empty optional.
  auto missing = rt.run(store.get_publisher("nobody"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "store-cli-extensions-publishers-publisher-missing");

  put_raw(t, "publisher:l", link_text("e", "p", "unknown"));
  auto link_row = rt.run(store.get_publisher("l"));
  ASSERT_FALSE(link_row);
  EXPECT_EQ(link_row.error().message(), "store-cli-extensions-publishers-invalid-publisher-entry");

  link("x", "", VerificationStatus::Unknown);
  EXPECT_TRUE(raw_rows(t).contains("publisher:")) << "an empty id still forms its key";
}

// Either order must end the same way. If the removal goes first, p is deleted and the linking
// writes it again; if the linking goes first, the removal finds the link of b and keeps p. An
// interleaving where the removal looks for links, the linking writes, and the removal then deletes
// p would leave b pointing at nothing.
TEST_F(PublishersStore, ARemovalRacingANewLinkKeepsThePublisherThatLinkNames) {
  for (int round = 0; round < 20; ++round) {
    link("a", "p", VerificationStatus::Verified);
    auto removal = rt.start(store.remove_extension("a"));
    auto linking = rt.start(store.link_extension("b", publisher("p"), VerificationStatus::Verified));
    ASSERT_TRUE(removal.get());
    ASSERT_TRUE(linking.get());
    ASSERT_EQ(raw_rows(t), (std::map<std::string, std::string>{{"extension:b", link_text("b", "p", "verified")},
                                                               {"publisher:p", publisher_text("p")}}))
        << "round " << round;
    // Empties the table for the next round; a leftover link of b would keep p alive whatever the
    // race did.
    ASSERT_TRUE(rt.run(store.remove_extension("b")));
  }
}

// The hyphen is refused and the underscore accepted. The table layer's error stays in the chain
// beneath the store's own context.
TEST_F(PublishersStore, ARefusedTableNameFailsUnderTheStoreContext) {
  auto made = Storage::create(db, "extensions-publishers");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().chain(), (std::vector<std::string>{"store-init-cli-extensions-publishers-error",
                                                            "kv-store-invalid-table-name extensions-publishers"}));
  EXPECT_TRUE(Storage::create(db, "extensions_publishers"));
}

}  // namespace
}  // namespace quenlo::features::ext::storage_publishers
