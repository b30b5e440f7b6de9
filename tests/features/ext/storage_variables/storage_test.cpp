/*
 * Covers the entities that hold an extension variable's value: their JSON form, the readers over
 * values already loaded, and the store on a real table. Rows that do not read as entities are
 * treated in two ways. The store's own scans, for removing, inserting and listing, stop with an
 * error, while `find_entity` and `read_entities` pass over such values. Matching goes by the names
 * inside a row and not by its key, because the joined key is ambiguous.
 */
#include "features/ext/storage_variables/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "features/ext/storage/extension.hpp"
#include "features/ext/storage_variables/missing_variable_error.hpp"
#include "features/ext/support/kv_fixture.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::ext::storage_variables {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// `from_json` puts this on top of each reading failure in the table; the precise cause sits at the
// end of the chain. Store errors carry it one layer down, at `chain()[1]`.
const std::string kContext = "store-cli-extensions-variables-entity-from-json-value-error";

struct EntityCase {
  const char* name;
  std::string json;
  std::string error;  // empty: reads as `expected` and is written as `written`
  VariableEntity expected;
  std::string written;
};

class EntityReading : public ::testing::TestWithParam<EntityCase> {};

TEST_P(EntityReading, ReadsOrRejects) {
  const EntityCase& c = GetParam();
  auto entity = VariableEntity::from_json(Json::parse(c.json));
  if (!c.error.empty()) {
    ASSERT_FALSE(entity);
    EXPECT_EQ(entity.error().message(), kContext);
    EXPECT_THAT(entity.error().chain().back(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(entity) << entity.error().render();
  EXPECT_EQ(*entity, c.expected);
  EXPECT_EQ(entity->to_json(), c.written);
  // Reading the written text must give the entity back, which also covers the array form that is
  // written as an object.
  EXPECT_EQ(VariableEntity::from_json(Json::parse(entity->to_json())), *entity);
}

const VariableEntity kNoValue{"a", "b", std::nullopt};
const std::string kNoValueText = R"({"extensionName":"a","variableName":"b","variableValue":null})";

// A missing value and an explicit null are the same and are both written as null, whereas an empty
// string is a value of its own. In the array form the position decides: extension name, variable
// name, value. Unknown keys are skipped, but a missing name, an unknown value type or a value that
// is not text rejects the whole entity.
INSTANTIATE_TEST_SUITE_P(
    Table, EntityReading,
    ::testing::Values(
        EntityCase{"without_value", R"({"extensionName":"a","variableName":"b"})", "", kNoValue, kNoValueText},
        EntityCase{"null_value", kNoValueText, "", kNoValue, kNoValueText},
        EntityCase{"empty_text_is_a_value",
                   R"({"variableValue":{"value":"","type":"String"},"variableName":"b","extensionName":"a"})", "",
                   VariableEntity{"a", "b", entity_value::String{""}},
                   R"({"extensionName":"a","variableName":"b","variableValue":{"type":"String","value":""}})"},
        EntityCase{"array_form", R"(["a","b",{"type":"String","value":"x"}])", "",
                   VariableEntity{"a", "b", entity_value::String{"x"}},
                   R"({"extensionName":"a","variableName":"b","variableValue":{"type":"String","value":"x"}})"},
        EntityCase{"unknown_key_skipped", R"({"extensionName":"a","variableName":"b","note":[1]})", "", kNoValue,
                   kNoValueText},
        EntityCase{"without_variable_name", R"({"extensionName":"a"})", "missing field `variableName`", {}, ""},
        EntityCase{"without_extension_name", R"({"variableName":"b"})", "missing field `extensionName`", {}, ""},
        EntityCase{"value_of_another_type", R"({"extensionName":"a","variableName":"b","variableValue":)"
                                            R"({"type":"Number","value":1}})",
                   "unknown variant `Number`, expected `String`", {}, ""},
        EntityCase{"value_as_plain_text", R"({"extensionName":"a","variableName":"b","variableValue":"x"})",
                   "invalid type", {}, ""},
        EntityCase{"value_not_text", R"({"extensionName":"a","variableName":"b","variableValue":)"
                                     R"({"type":"String","value":5}})",
                   "invalid type: integer `5`, expected a string", {}, ""},
        EntityCase{"not_an_object", R"("a-b")", "invalid type: string \"a-b\", expected struct VariableEntity", {},
                   ""}),
    test_support::CaseName());

// Read straight from text, because a parsed Json object has one value per key and would hide the
// repetition from `from_json`.
TEST(EntityText, SameKeyTwiceIsRejected) {
  auto entity = codec::read_json<VariableEntity>(R"({"extensionName":"a","variableName":"b","extensionName":"c"})");
  ASSERT_FALSE(entity);
  EXPECT_THAT(entity.error().message(), HasSubstr("duplicate field `extensionName`"));
}

// Both ("a-b", "c") and ("a", "b-c") become "a-b-c", so a key cannot be split back into its names,
// and different pairs can share a row.
TEST(EntityKey, JoinsTheNamesWithADash) {
  EXPECT_EQ(entity_key("x-y", "z"), "x-y-z");
  EXPECT_EQ(entity_key("a-b", "c"), entity_key("a", "b-c")) << "the joined form is not unique";
}

// The typed error must stay findable by its type beneath two added contexts, with both names
// intact. A plain message yields a null pointer from `find`.
TEST(MissingVariable, IsATypedLayerWithItsMessage) {
  Error e = missing_extension_variable_error("e", "v").context("job-run").context("media-file-job");
  EXPECT_EQ(e.chain().back(), "variables-storage-no-value-for-variable extension=e variable=v");
  const auto* found = e.find<MissingExtensionVariableError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->extension_name, "e");
  EXPECT_EQ(found->variable_name, "v");
  EXPECT_EQ(Error::msg("other").find<MissingExtensionVariableError>(), nullptr);
}

// Six values, of which two do not read: the bare string and the object without a variable name.
// The other four are what `read_entities` counts.
TEST(Readers, PassOverValuesThatDoNotRead) {
  const std::vector<Json> values{Json::parse(R"({"extensionName":"e","variableName":"v"})"), Json("broken"),
                                 Json::parse(R"({"extensionName":"e"})"),
                                 Json::parse(R"({"extensionName":"e","variableName":"w","variableValue":)"
                                             R"({"type":"String","value":"1"}})"),
                                 Json::parse(R"({"extensionName":"e","variableName":"v","variableValue":)"
                                             R"({"type":"String","value":"2"}})"),
                                 Json::parse(R"({"extensionName":"E","variableName":"v"})")};
  // Both entities of the pair are returned, in input order, with or without a value. The one for
  // "E" is left out, as names are compared with regard to case.
  EXPECT_THAT(find_entity(values, "e", "v"),
              ElementsAre(VariableEntity{"e", "v", std::nullopt}, VariableEntity{"e", "v", entity_value::String{"2"}}));
  EXPECT_THAT(find_entity(values, "e", "x"), ElementsAre());
  EXPECT_EQ(read_entities(values).size(), 4u);
}

// ---------------------------------------------------------------- the store on a real table

storage::Extension record_with(std::string name, VariableSpecs variables) {
  storage::Extension r;
  r.name = std::move(name);
  r.variables = std::move(variables);
  return r;
}

class VariablesStore : public test::KvFixture {
 protected:
  service::kv_store::KvStore t = table("extensions_variables");
  Storage store{t};

  // The key is stored as given and need not match the entity's names, which lets tests place
  // duplicates under keys such as "stray".
  void put(const std::string& key, const VariableEntity& e) { ASSERT_TRUE(rt.run(store.set(key, e))); }
  static std::string text(const std::string& extension, const std::string& variable) {
    return VariableEntity{extension, variable, std::nullopt}.to_json();
  }
};

TEST_F(VariablesStore, InsertAllTwiceLeavesOneValuelessEntityPerExternalVariable) {
  // Only the two External variables get rows. The executable gets none, and the default of `token`
  // is not stored either: its row ends up with a null value.
  const storage::Extension record = record_with(
      "ext-a", {{"token", variable_spec::External{VariableFormat::String, "default", "API token"}},
                {"region", variable_spec::External{VariableFormat::String, nullptr, "region"}},
                {"ffmpeg", variable_spec::EmbeddedDependencyExecutable{"ffmpeg", "encoder"}}});
  put("ext-a-token", {"ext-a", "token", entity_value::String{"secret"}});
  // A second entity of the same pair under another key, and neighbours that stay.
  put("stray", {"ext-a", "token", entity_value::String{"old"}});
  // This variable is not among those inserted, and its row stays, so `insert_all` does not tidy up
  // variables an extension no longer declares.
  put("ext-a-gone", {"ext-a", "gone", entity_value::String{"kept"}});
  put("other-token", {"other", "token", entity_value::String{"theirs"}});

  ASSERT_TRUE(rt.run(store.insert_all(record.name, record.variables)));
  // A value set between the two calls does not survive: the second `insert_all` puts the valueless
  // entity back.
  ASSERT_TRUE(rt.run(store.set("ext-a-token", {"ext-a", "token", entity_value::String{"new"}})));
  ASSERT_TRUE(rt.run(store.insert_all(record.name, record.variables)));

  // Rows are compared only after the second call, so the test does not pin down which of the two
  // calls makes `stray` disappear.
  EXPECT_EQ(raw_rows(t), (std::map<std::string, std::string>{
                             {"ext-a-region", text("ext-a", "region")},
                             {"ext-a-token", text("ext-a", "token")},
                             {"ext-a-gone", VariableEntity{"ext-a", "gone", entity_value::String{"kept"}}.to_json()},
                             {"other-token", VariableEntity{"other", "token", entity_value::String{"theirs"}}.to_json()},
                         }));
}

// Inserting first removes an existing entity of the same pair, and that scan fails on the bad row
// before e-v is written. The last call succeeds with the bad row still in place, since without an
// External variable there is nothing to remove or insert.
TEST_F(VariablesStore, InsertAllStopsAtARowThatDoesNotRead) {
  put_raw(t, "bad", R"({"extensionName":7})");
  auto r = rt.run(store.insert_all("e", {{"v", variable_spec::External{VariableFormat::String, nullptr, "d"}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store-cli-extensions-variables-remove-by-extension-id-and-name-error");
  EXPECT_EQ(r.error().chain()[1], kContext);
  EXPECT_FALSE(raw_rows(t).contains("e-v"));

  // An extension without external variables touches nothing.
  EXPECT_TRUE(rt.run(store.insert_all("e", {{"f", variable_spec::EmbeddedDependencyExecutable{"ffmpeg", "d"}}})));
}

// The order of the puts matters. The scan has to meet e-a, then the bad row, then e-b; going by
// key, e-b would come before f-bad and be deleted too. The failed call is not undone as a whole:
// the deletion of e-a stands.
TEST_F(VariablesStore, RemoveByExtensionStopsAtABadRow) {
  put("e-a", {"e", "a", entity_value::String{"1"}});
  put_raw(t, "f-bad", "[1]");
  put("e-b", {"e", "b", std::nullopt});
  put("e2-a", {"e2", "a", std::nullopt});

  auto r = rt.run(store.remove_by_extension_id("e"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store-cli-extensions-variables-remove-by-extension-id-error");
  auto rows = raw_rows(t);
  EXPECT_FALSE(rows.contains("e-a")) << "deleted before the bad row";
  EXPECT_TRUE(rows.contains("e-b")) << "left after the bad row";

  // Replaces the bad row with a readable one, after which repeating the removal finishes the job.
  // The row of e2 stays because the extension name must match in full, not just at its start.
  put_raw(t, "f-bad", text("f", "bad"));
  ASSERT_TRUE(rt.run(store.remove_by_extension_id("e")));
  EXPECT_EQ(raw_rows(t), (std::map<std::string, std::string>{{"e2-a", text("e2", "a")}, {"f-bad", text("f", "bad")}}));
}

TEST_F(VariablesStore, AllEntitiesReadsEveryRowOrFailsOnOneThatDoesNot) {
  // The empty string must come back from the table as a value, distinct from the missing value in
  // `bare`.
  const VariableEntity valued{"e", "v", entity_value::String{""}};
  const VariableEntity bare{"f", "w", std::nullopt};
  put("e-v", valued);
  put("f-w", bare);
  auto all = rt.run(store.all_entities());
  ASSERT_TRUE(all) << all.error().render();
  EXPECT_THAT(*all, ::testing::UnorderedElementsAre(valued, bare));

  // The job environment's reader passes over the row; this one stops at it.
  put_raw(t, "g-x", R"({"extensionName":"g"})");
  auto failed = rt.run(store.all_entities());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "store-cli-extensions-variables-find-by-extension-id-error");
  EXPECT_EQ(failed.error().chain()[1], kContext);
  auto values = rt.run(store.values());
  ASSERT_TRUE(values);
  // The same three rows give two entities here, because this reader drops the one without a
  // variable name.
  EXPECT_EQ(read_entities(*values).size(), 2u);
}

TEST_F(VariablesStore, RemoveByExtensionAndNameDeletesTheFirstMatchOnly) {
  put("x", {"e", "v", entity_value::String{"1"}});
  put("e-v", {"e", "v", entity_value::String{"2"}});
  put("e-w", {"e", "w", std::nullopt});

  ASSERT_TRUE(rt.run(store.remove_by_extension_id_and_name("e", "v")));
  auto rows = raw_rows(t);
  EXPECT_EQ(rows.size(), 2u);
  // Exactly one of the two must be gone; which one is left open, so the test does not depend on
  // the order of the scan.
  EXPECT_NE(rows.contains("x"), rows.contains("e-v")) << "one of the two matches is left";
  EXPECT_TRUE(rows.contains("e-w"));

  // Finding no match counts as success, as long as each row reads. With the bad row added below,
  // the same call fails, since it cannot pass that row to rule out a match.
  ASSERT_TRUE(rt.run(store.remove_by_extension_id_and_name("e", "nothing")));
  EXPECT_EQ(raw_rows(t).size(), 2u);

  put_raw(t, "bad", "{}");
  auto r = rt.run(store.remove_by_extension_id_and_name("e", "nothing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store-cli-extensions-variables-remove-by-extension-id-and-name-error");
}

TEST_F(VariablesStore, ReadersOverTheTablePassOverACorruptRow) {
  put("e-v", {"e", "v", entity_value::String{"x"}});
  // Valid JSON without an extension name: `values` returns it without complaint, and it is the
  // readers that drop it.
  put_raw(t, "corrupt", R"({"variableName":"v"})");
  auto values = rt.run(store.values());
  ASSERT_TRUE(values) << values.error().render();
  EXPECT_THAT(find_entity(*values, "e", "v"), ElementsAre(VariableEntity{"e", "v", entity_value::String{"x"}}));
  EXPECT_EQ(read_entities(*values).size(), 1u);
}

// An upper-case letter is enough to refuse the name; the lower-case form is accepted.
TEST_F(VariablesStore, ARefusedTableNameFailsUnderTheStoreContext) {
  auto made = Storage::create(db, "Extensions_variables");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().chain(), (std::vector<std::string>{"store-init-cli-extensions-variables-error",
                                                            "kv-store-invalid-table-name Extensions_variables"}));
  EXPECT_TRUE(Storage::create(db, "extensions_variables"));
}

}  // namespace
}  // namespace quenlo::features::ext::storage_variables
