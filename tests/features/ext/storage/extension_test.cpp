/*
 * Reads extension records and their variable declarations from JSON, checks what is accepted or
 * refused, and writes the accepted ones back. Two tables of cases drive two tests: a case with an
 * error text expects that refusal, and the others expect a value that survives being written and
 * read again. A whole record is read twice, once from text and once from an already parsed value,
 * and the two must agree. Its written form is compared as exact text, so the order of its keys
 * counts.
 */
#include "features/ext/storage/extension.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/case_name.hpp"
#include "support/failure.hpp"

namespace quenlo::features::ext::storage {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// A stored record with `members` in place of the usual ones; every required
// key is there unless a case leaves it out.
std::string record(const std::string& members) { return "{" + members + "}"; }
// Leaves out `variables` on purpose, so a case can add its own after a comma or, as in
// without_variables, show that its absence is refused.
const std::string kRequired = R"("kind":"External","supportedMediaType":"video","version":2,"name":"x",)"
                              R"("description":"d","codeJs":"c")";

// A case is a refusal when `error` is not empty, and `written` is then not looked at. The error is
// matched as a part of the message, so a case can give just a piece of it, as
// media_type_capitalised does.
struct ReadCase {
  const char* name;
  std::string text;
  // Empty: the record reads, and is written as `written`.
  std::string error;
  // Exact text, with nulls for an absent `url` or `importSource` and the variables sorted by key:
  // variables_in_place reads `key` before `ff` but is written with `ff` first.
  std::string written;
};

class ExtensionReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ExtensionReading, ReadsOrRejects) {
  const ReadCase& c = GetParam();
  auto from_text = Extension::from_json(c.text);
  auto from_value = Extension::from_json_value(Json::parse(c.text, nullptr, false));
  if (!c.error.empty()) {
    ASSERT_FALSE(from_text);
    EXPECT_THAT(from_text.error().message(), HasSubstr(c.error));
    // A parsed value has lost any duplicate key; it is otherwise held to the same rules.
    if (c.error.find("duplicate") == std::string::npos) {
      // Only the failure is asked for, not the same message, because a parsed value has no text
      // positions. In kind_by_index the text error points at column 9, where the 1 stands in
      // {"kind":1.
      EXPECT_TRUE(test_support::failed(from_value));
    } else {
      // In same_key_twice the text reader refuses the second `name`, while after parsing one
      // `name` is left, so either outcome is accepted here.
      ignore_error(from_value, "a parsed value has lost the duplicate key");
    }
    return;
  }
  ASSERT_TRUE(from_text) << from_text.error().message();
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_text, *from_value);
  // Here the largest unsigned 64-bit number, 18446744073709551615, must come back digit for digit,
  // which a detour through a signed integer or a double would break.
  EXPECT_EQ(from_text->to_json(), c.written);
  auto again = Extension::from_json(from_text->to_json());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *from_text);
}

// Shared by the cases that leave `url` and `importSource` out, give them as null, or add an
// unknown key: all three records mean the same and are written alike.
const std::string kEmptyWritten =
    R"({"kind":"External","supportedMediaType":"video","version":2,"name":"x","description":"d",)"
    R"("url":null,"importSource":null,"codeJs":"c","variables":{}})";

// An enumeration may come as a name or as an object with that name and null, as in {"gif":null},
// but it is written as the name; letter case counts and a number is refused. Missing keys are
// reported in the written order, not the order of the input: {"codeJs":"c","variables":{}} lacks
// five required keys and the error names `kind`, the first. `version` takes whole numbers from 0
// up, so -1, 2.5 and "2" fail with three different messages.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtensionReading,
    ::testing::Values(
        ReadCase{"without_url_and_import_source", record(kRequired + R"(,"variables":{})"), "", kEmptyWritten},
        ReadCase{"all_keys_in_another_order",
                 R"({"variables":{},"codeJs":"c","importSource":"url","url":"https://e.x","description":"d",)"
                 R"("name":"x","version":18446744073709551615,"supportedMediaType":"pdf","kind":"EmbeddedPredefined"})",
                 "",
                 R"({"kind":"EmbeddedPredefined","supportedMediaType":"pdf","version":18446744073709551615,)"
                 R"("name":"x","description":"d","url":"https://e.x","importSource":"url","codeJs":"c","variables":{}})"},
        ReadCase{"enumerations_as_objects",
                 R"({"kind":{"External":null},"supportedMediaType":{"gif":null},"importSource":{"local_file":null},)"
                 R"("version":0,"name":"x","description":"d","codeJs":"c","variables":{}})",
                 "",
                 R"({"kind":"External","supportedMediaType":"gif","version":0,"name":"x","description":"d",)"
                 R"("url":null,"importSource":"local_file","codeJs":"c","variables":{}})"},
        ReadCase{"explicit_nulls", record(kRequired + R"(,"url":null,"importSource":null,"variables":{})"), "",
                 kEmptyWritten},
        ReadCase{"unknown_key_is_dropped", record(kRequired + R"(,"extra":{"a":[1]},"variables":{})"), "",
                 kEmptyWritten},
        ReadCase{"variables_in_place",
                 record(kRequired + R"(,"variables":{"key":{"description":"API key","type":"external",)"
                                    R"("format":"string","defaultValue":5},"ff":{"type":"embeddedDependencyExecutable",)"
                                    R"("dependencyName":"ffmpeg","description":"encoder","other":true}})"),
                 "",
                 R"({"kind":"External","supportedMediaType":"video","version":2,"name":"x","description":"d",)"
                 R"("url":null,"importSource":null,"codeJs":"c","variables":{"ff":{"type":"embeddedDependencyExecutable",)"
                 R"("dependencyName":"ffmpeg","description":"encoder"},"key":{"type":"external","format":"string",)"
                 R"("defaultValue":5,"description":"API key"}}})"},
        ReadCase{"not_an_object", R"("x")", "invalid type: string \"x\", expected struct Extension", ""},
        ReadCase{"null_record", "null", "invalid type: null, expected struct Extension", ""},
        ReadCase{"version_negative", record(R"("kind":"External","supportedMediaType":"video","version":-1,)"
                                            R"("name":"x","description":"d","codeJs":"c","variables":{})"),
                 "invalid value: integer `-1`, expected u64", ""},
        ReadCase{"version_fraction", record(R"("kind":"External","supportedMediaType":"video","version":2.5,)"
                                            R"("name":"x","description":"d","codeJs":"c","variables":{})"),
                 "invalid type: floating point `2.5`, expected u64", ""},
        ReadCase{"version_as_string", record(R"("kind":"External","supportedMediaType":"video","version":"2",)"
                                             R"("name":"x","description":"d","codeJs":"c","variables":{})"),
                 "invalid type: string \"2\", expected u64", ""},
        ReadCase{"without_variables", record(kRequired), "missing field `variables`", ""},
        ReadCase{"first_missing_key_named", R"({"codeJs":"c","variables":{}})", "missing field `kind`", ""},
        ReadCase{"missing_version_before_name",
                 R"({"kind":"External","supportedMediaType":"video","variables":{}})", "missing field `version`", ""},
        ReadCase{"kind_lower_case", record(R"("kind":"external","supportedMediaType":"video","version":2,)"
                                           R"("name":"x","description":"d","codeJs":"c","variables":{})"),
                 "unknown variant `external`, expected `EmbeddedPredefined` or `External`", ""},
        ReadCase{"kind_by_index", record(R"("kind":1,"supportedMediaType":"video","version":2,)"
                                         R"("name":"x","description":"d","codeJs":"c","variables":{})"),
                 "expected value at line 1 column 9", ""},
        ReadCase{"media_type_capitalised", record(R"("kind":"External","supportedMediaType":"Video","version":2,)"
                                                  R"("name":"x","description":"d","codeJs":"c","variables":{})"),
                 "unknown variant `Video`", ""},
        ReadCase{"import_source_unknown", record(kRequired + R"(,"importSource":"file","variables":{})"),
                 "unknown variant `file`, expected `local_file` or `url`", ""},
        ReadCase{"url_not_text", record(kRequired + R"(,"url":3,"variables":{})"), "invalid type: integer `3`", ""},
        ReadCase{"same_key_twice", record(kRequired + R"(,"name":"y","variables":{})"), "duplicate field `name`", ""},
        ReadCase{"variables_not_an_object", record(kRequired + R"(,"variables":[])"), "invalid type", ""},
        ReadCase{"declaration_not_an_object", record(kRequired + R"(,"variables":{"v":"text"})"),
                 "expected internally tagged enum VariableSpec", ""}),
    test_support::CaseName());

// One set of variable declarations, keyed by variable name. `expected` is compared only when
// `error` is empty, so refused cases leave it as {}.
struct SpecCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads as `expected`
  // For an external variable without `defaultValue` the expected default is a JSON null, given as
  // nullptr; a default of 5 stays a number although the format is string.
  VariableSpecs expected;
};

class VariableSpecReading : public ::testing::TestWithParam<SpecCase> {};

TEST_P(VariableSpecReading, ReadsOrRejects) {
  const SpecCase& c = GetParam();
  auto specs = codec::read_json<VariableSpecs>(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(specs);
    EXPECT_THAT(specs.error().message(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(specs) << specs.error().message();
  EXPECT_EQ(*specs, c.expected);
  // The comparison is between values, not texts, so the order and spelling of the written keys are
  // not fixed by this test; it shows that nothing is lost on the way, such as the kind of
  // declaration or a default.
  auto again = codec::read_json<VariableSpecs>(codec::to_json_text(*specs));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *specs);
}

using variable_spec::EmbeddedDependencyExecutable;
using variable_spec::External;

// Duplicates are treated differently by level. The same variable name twice is accepted and the
// later declaration wins, even when it is of another kind, while a repeated key inside one
// declaration, `type` included, is refused. `type` may stand after the other keys, as in
// external_number_default_kept, so the reader cannot count on seeing it first. When several keys
// are missing, `format` or `dependencyName` is named before `description`.
INSTANTIATE_TEST_SUITE_P(
    Table, VariableSpecReading,
    ::testing::Values(
        SpecCase{"empty", "{}", "", {}},
        SpecCase{"external_without_default",
                 R"({"k":{"type":"external","format":"string","description":"d"}})",
                 "",
                 {{"k", External{VariableFormat::String, nullptr, "d"}}}},
        SpecCase{"external_number_default_kept",
                 R"({"k":{"format":"string","defaultValue":5,"description":"d","type":"external"}})",
                 "",
                 {{"k", External{VariableFormat::String, 5, "d"}}}},
        SpecCase{"format_as_object",
                 R"({"k":{"type":"external","format":{"string":null},"description":"d"}})",
                 "",
                 {{"k", External{VariableFormat::String, nullptr, "d"}}}},
        SpecCase{"own_key_dropped",
                 R"({"e":{"type":"embeddedDependencyExecutable","dependencyName":"ffmpeg","description":"d","x":1}})",
                 "",
                 {{"e", EmbeddedDependencyExecutable{"ffmpeg", "d"}}}},
        SpecCase{"later_declaration_wins",
                 R"({"k":{"type":"external","format":"string","description":"first"},)"
                 R"("k":{"type":"embeddedDependencyExecutable","dependencyName":"ffmpeg","description":"second"}})",
                 "",
                 {{"k", EmbeddedDependencyExecutable{"ffmpeg", "second"}}}},
        SpecCase{"format_other_than_string", R"({"k":{"type":"external","format":"bytes","description":"d"}})",
                 "unknown variant `bytes`, expected `string`", {}},
        SpecCase{"format_by_index", R"({"k":{"type":"external","format":0,"description":"d"}})", "invalid type", {}},
        SpecCase{"external_without_format", R"({"k":{"type":"external","description":"d"}})",
                 "missing field `format`", {}},
        SpecCase{"format_before_description", R"({"k":{"type":"external"}})", "missing field `format`", {}},
        SpecCase{"dependency_name_before_description", R"({"k":{"type":"embeddedDependencyExecutable"}})",
                 "missing field `dependencyName`", {}},
        SpecCase{"without_type", R"({"k":{"format":"string","description":"d"}})", "missing field `type`", {}},
        SpecCase{"type_capitalised", R"({"k":{"type":"External","format":"string","description":"d"}})",
                 "unknown variant `External`, expected `external` or `embeddedDependencyExecutable`", {}},
        SpecCase{"type_twice", R"({"k":{"type":"external","format":"string","description":"d","type":"external"}})",
                 "duplicate field `type`", {}},
        SpecCase{"field_twice",
                 R"({"k":{"type":"external","format":"string","description":"d","description":"e"}})",
                 "duplicate field `description`", {}},
        SpecCase{"declaration_is_null", R"({"k":null})", "invalid type: null, expected internally tagged enum VariableSpec",
                 {}},
        SpecCase{"not_an_object", "[]", "invalid type", {}}),
    test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::ext::storage
