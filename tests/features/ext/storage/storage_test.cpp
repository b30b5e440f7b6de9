// The extension store over a real database: reading one and all records,
// removing an extension with what it owns, and creating the tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "features/ext/storage/ext_store_support.hpp"
#include "support/case_name.hpp"
#include "support/failure.hpp"

namespace quenlo::features::ext::storage {
namespace {

using nlohmann::json;

// Tests the extension store by calling its operations directly and then looking at the database
// rows they leave. The base fixture supplies the stores and the database; ExtStore adds the four
// tables, and its tests go through get, upsert, remove and load_module, with derived suites for
// the removal and loading cases. The table-creation suite starts without those tables and calls
// init() on a database prepared to refuse one. Failures are compared as chains of contexts,
// outermost first, so the wording and order of the messages are part of what is tested.
Extension record(std::string name, mf::MediaType type) {
  Extension e;
  e.kind = ExtensionKind::External;
  e.supportedMediaType = type;
  e.version = 1;
  e.name = std::move(name);
  e.description = "d";
  e.importSource = ImportSource::Url;
  e.codeJs = "export default {};";
  e.variables["token"] = variable_spec::External{VariableFormat::String, nullptr, "a token"};
  return e;
}

class ExtStore : public test::ExtStoreFixture {
 protected:
  void SetUp() override {
    ExtStoreFixture::SetUp();
    // Creating the tables one by one avoids init(), which would also start the refresh of
    // predefined extensions.
    for (const auto* table : {&extensions->table(), &extensions->remote_state_table(), &publishers->table(),
                              &variables->table()})
      ASSERT_TRUE(block_on(table->init_table()));
  }

  // Each call gives the same publisher id, so two extensions linked with it share one publisher
  // row.
  static storage_publishers::Publisher publisher() { return {"p", "P", "https://p.test", "key"}; }
  // Stores a value for the extension's variable.
  void set_value(const std::string& extension, const std::string& variable) {
    storage_variables::VariableEntity entity{extension, variable, storage_variables::entity_value::String{"t"}};
    auto set = block_on(variables->set(storage_variables::entity_key(extension, variable), std::move(entity)));
    ASSERT_TRUE(set) << set.error().render();
  }

  // Writes a row's text as it is, bypassing the JSON form.
  void put_raw(const std::string& table, const std::string& key, const std::string& text) {
    execute("INSERT OR REPLACE INTO \"" + table + "\" VALUES (" + sql_test::quoted(key) + ", " +
            sql_test::quoted(text) + ")");
  }
};

TEST_F(ExtStore, GetOfAMissingNameNamesIt) {
  auto got = block_on(extensions->get("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cli-extensions-store-extension-not-found x");
  // A depth of 1 means the error stands alone: a missing name is not reported as a wrapped
  // database failure.
  EXPECT_EQ(got.error().depth(), 1u);
}

TEST_F(ExtStore, RecordsReadBackEqual) {
  const Extension video = record("v", mf::MediaType::Video);
  ASSERT_TRUE(block_on(extensions->upsert(video)));
  auto one = block_on(extensions->get("v"));
  ASSERT_TRUE(one) << one.error().render();
  EXPECT_EQ(*one, video);
  auto all = block_on(extensions->get_all());
  ASSERT_TRUE(all) << all.error().render();
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("v"), video);
}

TEST_F(ExtStore, GetAllOfAnEmptyTableIsEmpty) {
  auto all = block_on(extensions->get_all());
  ASSERT_TRUE(all) << all.error().render();
  EXPECT_TRUE(all->empty());
}

TEST_F(ExtStore, OneCorruptRowFailsGetAllWithItsKey) {
  ASSERT_TRUE(block_on(extensions->upsert(record("good", mf::MediaType::Gif))));
  // Valid JSON but an incomplete record: the first missing field to be reported is `version`.
  put_raw("extensions", "broken", R"({"kind":"External","supportedMediaType":"gif"})");
  auto all = block_on(extensions->get_all());
  // The readable row does not help: get_all() returns either every record or an error, and the
  // error names the key of the row at fault.
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "cli-extensions-store-extension-json-parse-error broken");
  EXPECT_THAT(all.error().chain().back(), ::testing::StartsWith("missing field `version`"));

  auto one = block_on(extensions->get("broken"));
  ASSERT_FALSE(one);
  // Reading the same row through get() fails under the key-value store's context, so the two calls
  // report one fault differently.
  EXPECT_EQ(one.error().message(), "kv-store-get-deserialize key=broken");
}

// A null preferred means that no setting is written, which is why none_preferred also expects no
// row at the end. Only a setting that names another extension survives the removal.
struct RemoveCase {
  const char* name;
  const char* preferred;  // the stored preferred video extension, if any
  bool other_link;        // another extension links the same publisher
  bool preferred_stays;
};

class ExtStoreRemove : public ExtStore, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(ExtStoreRemove, TakesTheRecordAndWhatItOwns) {
  const RemoveCase& c = GetParam();
  ASSERT_TRUE(block_on(extensions->upsert(record("v", mf::MediaType::Video))));
  const std::string preferred_key = usersettings::preferred_extension_key(mf::MediaType::Video);
  // The exact text is pinned because it is the key under which the setting is stored; a different
  // spelling would no longer find settings written before.
  ASSERT_EQ(preferred_key, "preferred_extension_MediaType::Video");
  if (c.preferred) {
    ASSERT_TRUE(block_on(user_settings->table().set(preferred_key, std::string(c.preferred))));
  }
  ASSERT_TRUE(block_on(publishers->link_extension("v", publisher(), storage_publishers::VerificationStatus::Verified)));
  if (c.other_link) {
    // "w" gets a link but no record, which is enough to keep the publisher in use.
    ASSERT_TRUE(block_on(publishers->link_extension("w", publisher(), storage_publishers::VerificationStatus::Unknown)));
  }
  set_value("v", "token");

  auto removed = block_on(extensions->remove("v"));
  ASSERT_TRUE(removed) << removed.error().render();
  EXPECT_EQ(test_support::failure_message(block_on(extensions->get("v"))), "cli-extensions-store-extension-not-found v");
  auto links = rows("extensions_publishers");
  // One table holds two kinds of rows, told apart by prefix: "extension:" for a link and
  // "publisher:" for the publisher itself. With "w" linked, removing "v" drops extension:v and
  // leaves publisher:p.
  EXPECT_EQ(links.count("extension:v"), 0u);
  EXPECT_EQ(links.count("publisher:p"), c.other_link ? 1u : 0u) << "the publisher goes with its last link";
  EXPECT_TRUE(rows("extensions_variables").empty());
  // The row is counted under the video key because that is the media type of the removed record.
  EXPECT_EQ(rows("user_settings").count(preferred_key), c.preferred_stays ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtStoreRemove,
                         ::testing::Values(RemoveCase{"preferred_last_link", "v", false, false},
                                           RemoveCase{"preferred_shared_publisher", "v", true, false},
                                           RemoveCase{"another_is_preferred", "w", false, true},
                                           RemoveCase{"none_preferred", nullptr, false, false}),
                         test_support::CaseName());

// Links and variables are found by the extension's name, so they are removed even without a
// record. The preferred setting is keyed by media type, which no record is here to give, so it
// stays although it names the extension.
TEST_F(ExtStore, RemovingANameWithoutARecordLeavesTheSettingsAlone) {
  const std::string preferred_key = usersettings::preferred_extension_key(mf::MediaType::Video);
  ASSERT_TRUE(block_on(user_settings->table().set(preferred_key, std::string("gone"))));
  ASSERT_TRUE(block_on(publishers->link_extension("gone", publisher(), storage_publishers::VerificationStatus::Verified)));
  set_value("gone", "token");
  auto removed = block_on(extensions->remove("gone"));
  ASSERT_TRUE(removed) << removed.error().render();
  EXPECT_TRUE(rows("extensions_variables").empty());
  EXPECT_TRUE(rows("extensions_publishers").empty());
  EXPECT_EQ(rows("user_settings").count(preferred_key), 1u);
}

// The record declares one external variable, "token", and a value for it is stored beforehand.
// Upserting clears that value, and a second upsert neither adds a row nor fails on the existing
// one.
TEST_F(ExtStore, UpsertLeavesOneValuelessEntityPerExternalVariable) {
  set_value("v", "token");
  for (int i = 0; i < 2; ++i) {
    auto upserted = block_on(extensions->upsert(record("v", mf::MediaType::Video)));
    ASSERT_TRUE(upserted) << upserted.error().render();
  }
  const auto values = rows("extensions_variables");
  ASSERT_EQ(values.size(), 1u);
  // The "absent" default tells a missing key from a null one: the key has to be there with the
  // value null.
  EXPECT_EQ(json::parse(values.begin()->second).value("variableValue", json("absent")), json(nullptr));
}

// put_platform_tools() is left out on purpose. The whole chain is compared, so the test also fixes
// which contexts wrap the missing manifest and in what order.
TEST_F(ExtStore, WithoutAManifestLoadingAModuleCannotGetThePlatformTools) {
  auto loaded = block_on(extensions->load_module("export default {};", "label", ExtensionKind::External,
                                                 ImportSource::LocalFile));
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().chain(),
              ::testing::ElementsAre("ext-storage-init", "js-storage-get-platform-tools-config",
                                     "remote-config-manifest-not-found key=remote_config_manifest"));
}

struct LoadCase {
  const char* name;
  std::string code;
  std::vector<std::string> chain;  // the outer contexts of the failure
};

class ExtStoreLoad : public ExtStore, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ExtStoreLoad, FailsUnderTheStepThatFailed) {
  put_platform_tools();
  auto loaded = block_on(extensions->load_module(GetParam().code, "label", ExtensionKind::External, std::nullopt));
  ASSERT_FALSE(loaded);
  const auto chain = loaded.error().chain();
  // Guards the iterator arithmetic below, which would run past the end of a shorter chain. Only
  // the outer contexts are compared, so the engine's own wording underneath may change.
  ASSERT_GE(chain.size(), GetParam().chain.size());
  EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + GetParam().chain.size()), GetParam().chain)
      << loaded.error().render();
}

// NAME is a placeholder that module() fills in. The text ends in a comma so that a further method
// can follow it in the object literal.
const std::string kMetadata =
    R"(extensionMetadata() { return { name: "NAME", version: 1, description: "d", supportedMediaType: "pdf" }; },)";

// Builds a module's source with valid metadata apart from the given name; variables is pasted in
// as a JavaScript expression. The search is case-sensitive, so it skips the `name:` key and
// replaces the four placeholder characters.
std::string module(const std::string& name, const std::string& variables) {
  std::string metadata = kMetadata;
  metadata.replace(metadata.find("NAME"), 4, name);
  return "export default { " + metadata + " extensionVariables() { return " + variables + "; } };";
}

// Each case passes the steps before the one it breaks: an unclosed object, metadata that is a
// number, readable metadata with a refused name, and a good name with a malformed variable.
INSTANTIATE_TEST_SUITE_P(
    Steps, ExtStoreLoad,
    ::testing::Values(LoadCase{"syntax", "export default {", {"cli-extensions-init-error label"}},
                      LoadCase{"metadata", "export default { extensionMetadata() { return 1; } };",
                               {"cli-extensions-store-extension-metadata-error label"}},
                      LoadCase{"name", module("Bad Name", "{}"), {"cli-extensions-store-extension-name-error",
                                                                  "extension-name-invalid"}},
                      LoadCase{"variables", module("ok", R"({ v: { type: "External" } })"),
                               {"cli-extensions-store-extension-variables-error label"}}),
    test_support::CaseName());

// The module fills an array of 1 << 20 (1048576) numbers at the top level, so the memory is needed
// while the module is being initialised, before any of its methods is called. At 8 bytes each that
// is 8 MiB.
TEST_F(ExtStore, LoadingUsesTheConfiguredLimitsNotTheUsersMemorySettings) {
  put_platform_tools();
  // A module that needs a few megabytes before it can answer.
  const std::string code = "globalThis.big = new Array(1 << 20).fill(1.5);\n" + module("big", "{}");
  const corvane::js::runtime::RuntimeConfig generous{1u << 30, 1u << 20, 1u << 22};
  // The stored user setting allows 1 GiB, which would be plenty for this module, so a failure
  // below shows that it was not applied.
  ASSERT_TRUE(block_on(user_settings->table().set("js_settings", generous)));
  config->js.settings = {1u << 20, 262144, 1048576};
  auto small = block_on(extensions->load_module(code, "label", ExtensionKind::External, std::nullopt));
  ASSERT_FALSE(small) << "one megabyte is too little, whatever the user set";
  EXPECT_EQ(small.error().message(), "cli-extensions-init-error label");

  // Only the first number differs from the failing run, 256 MiB in place of 1 MiB, so it alone
  // decides the outcome.
  config->js.settings = {1u << 28, 262144, 1048576};
  auto large = block_on(extensions->load_module(code, "label", ExtensionKind::External, std::nullopt));
  ASSERT_TRUE(large) << large.error().render();
}

TEST_F(ExtStore, LoadingBuildsTheRecordWithoutStoringIt) {
  put_platform_tools();
  const std::string code = module("ok", R"({ v: { type: "external", format: "string", description: "x" } })");
  auto loaded = block_on(extensions->load_module(code, "label", ExtensionKind::External, ImportSource::Url));
  ASSERT_TRUE(loaded) << loaded.error().render();
  // Kind and import source come from the caller's arguments, the code is the exact text passed in,
  // and the rest is what the module's own methods returned. The variable gives no default, which
  // reads as null.
  Extension expected;
  expected.kind = ExtensionKind::External;
  expected.supportedMediaType = mf::MediaType::Pdf;
  expected.version = 1;
  expected.name = "ok";
  expected.description = "d";
  expected.importSource = ImportSource::Url;
  expected.codeJs = code;
  expected.variables["v"] = variable_spec::External{VariableFormat::String, nullptr, "x"};
  EXPECT_EQ(*loaded, expected);
  // Loading has no effect on the table; storing the result is a separate upsert().
  EXPECT_TRUE(rows("extensions").empty());
}

// The space makes the name invalid. Each table name is given a bad value in turn while the other
// is good, so each context is tied to its own argument.
TEST_F(ExtStore, RefusedTableNamesFailUnderTheirOwnContexts) {
  auto records = Storage::create(app_, db, "bad name", "extensions_remote_state", {});
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().message(), "store-init-cli-extensions-error");
  EXPECT_THAT(records.error().chain().at(1), ::testing::StartsWith("kv-store-invalid-table-name"));
  auto states = Storage::create(app_, db, "extensions", "bad name", {});
  ASSERT_FALSE(states);
  EXPECT_EQ(states.error().message(), "store-init-cli-extensions-predefined-checksums-error");
}

// Tables and indexes share one namespace in SQLite, so an index that already has the name makes
// creating the table fail.
struct TablesCase {
  const char* name;
  std::vector<std::string> blocked;  // tables whose names an index takes
  std::vector<std::string> chain;    // the outer contexts of init's failure
};

// Built on the base fixture and not on ExtStore, whose SetUp would already have created the tables
// and left nothing to block.
class ExtStoreTables : public test::ExtStoreFixture, public ::testing::WithParamInterface<TablesCase> {};

TEST_P(ExtStoreTables, InitReportsTheFirstFailureInTheFixedOrder) {
  // An index has to belong to a table, so this one exists only to carry them.
  execute("CREATE TABLE other (a)");
  for (const auto& table : GetParam().blocked) execute("CREATE INDEX \"" + table + "\" ON other (a)");
  auto started = block_on(extensions->init());
  ASSERT_FALSE(started);
  auto chain = started.error().chain();
  ASSERT_GT(chain.size(), GetParam().chain.size());
  // Keeps one context beyond the expected ones, the table creation itself, and drops the
  // database's own message below it. The check above makes sure that the chain is long enough.
  chain.resize(GetParam().chain.size() + 1);
  auto expected = GetParam().chain;
  // The first blocked name is taken as the one that init() reaches first, so cases have to list
  // their tables in creation order.
  expected.push_back("kv-store-create-table name=" + GetParam().blocked.front());
  EXPECT_EQ(chain, expected) << started.error().render();
}

// The last case blocks two tables and expects only the records table to be reported, which fixes
// its place before publishers. Publishers and variables fail under two contexts, the other two
// tables under one.
INSTANTIATE_TEST_SUITE_P(
    Order, ExtStoreTables,
    ::testing::Values(
        TablesCase{"records", {"extensions"}, {"store-init-cli-extensions-table"}},
        TablesCase{"remote_states", {"extensions_remote_state"}, {"store-init-cli-extensions-remote-state-table"}},
        TablesCase{"publishers",
                   {"extensions_publishers"},
                   {"store-init-cli-extensions-publishers", "store-init-cli-extensions-publishers-table"}},
        TablesCase{"variables",
                   {"extensions_variables"},
                   {"store-init-cli-extensions-variables", "store-init-cli-extensions-variables-table"}},
        TablesCase{"records_before_publishers", {"extensions", "extensions_publishers"}, {"store-init-cli-extensions-table"}}),
    test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::ext::storage
