// The one JSON form of the file parameters: readers of the three choices and
// the record, and the written form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "codec/codec.hpp"
#include "features/mf/file_params/file_params.hpp"

namespace quenlo::features::mf {
namespace {

namespace fp = file_params;

// One row drives one parameterised test. The error member picks the branch in check: a row that
// expects a failure leaves the written form unused, and a row that expects a value is judged by
// that written form alone, so no row needs a C++ value to compare with.
struct ReadCase {
  std::string name;
  std::string text;
  // Empty: the text reads; else a part of the message.
  std::string error;
  // The compact form written back after a successful read.
  std::string written;
};

// GoogleTest appends this to the test's name, as in Cases/DirectoryRead.Reads/TagLast, so a row's
// name must be unique within its suite and hold just letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<ReadCase>& info) { return info.param.name; }

// Reads the text as T and then compares text with text. Writing the value back makes the check
// independent of the member order in the input and shows which members were dropped. The fatal
// assertions return from this helper alone, which is enough because each test body has no
// statement after the call.
template <class T>
void check(const ReadCase& c) {
  Result<T> r = codec::read_json<T>(c.text);
  if (c.error.empty()) {
    // Must stay fatal: the next line dereferences the result, which holds no value after a failed
    // read. The error is rendered just when the assertion fails.
    ASSERT_TRUE(r.has_value()) << r.error().render();
    EXPECT_EQ(codec::to_json_text(*r), c.written);
  } else {
    ASSERT_FALSE(r.has_value()) << codec::to_json_text(*r);
    // A substring search, so a row can give the telling part of the message and leave out whatever
    // else the rendered error carries.
    EXPECT_NE(r.error().render().find(c.error), std::string::npos) << r.error().render();
  }
}

class DirectoryRead : public testing::TestWithParam<ReadCase> {};
TEST_P(DirectoryRead, Reads) { check<OutputFileDirectoryParams>(GetParam()); }
// The tag may stand anywhere: in TagLast the directory comes before the type, and the written form
// still starts with the type. The tag is matched exactly, so a different case or a trailing blank
// is an unknown variant. A repeated member fails even when both values agree, as TypeTwice shows,
// while an unknown member is skipped. An empty directory counts as present; a null or absent one
// fails for the custom choice.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryRead,
    testing::Values(
        ReadCase{"TagLast", R"({"directory":"/out","type":"custom"})", "", R"({"type":"custom","directory":"/out"})"},
        ReadCase{"SameAsInputIgnoresDirectory", R"({"type":"sameAsInput","directory":"/x"})", "",
                 R"({"type":"sameAsInput"})"},
        ReadCase{"WhiteSpaceAround", " \n{ \"type\" : \"sameAsInput\" }\t", "", R"({"type":"sameAsInput"})"},
        ReadCase{"EmptyDirectoryKept", R"({"type":"custom","directory":""})", "", R"({"type":"custom","directory":""})"},
        ReadCase{"OtherMembersIgnored", R"({"x":1,"type":"custom","directory":"d","y":[]})", "",
                 R"({"type":"custom","directory":"d"})"},
        ReadCase{"SameAsInputCapitalised", R"({"type":"SameAsInput"})",
                 "unknown variant `SameAsInput`, expected `sameAsInput` or `custom`", ""},
        ReadCase{"TrailingBlankInTag", R"({"type":"custom "})",
                 "unknown variant `custom `, expected `sameAsInput` or `custom`", ""},
        ReadCase{"CustomWithoutDirectory", R"({"type":"custom"})", "missing field `directory`", ""},
        ReadCase{"NullDirectory", R"({"type":"custom","directory":null})", "invalid type: null", ""},
        ReadCase{"DirectoryTwice", R"({"type":"custom","directory":"a","directory":"b"})",
                 "duplicate field `directory`", ""},
        ReadCase{"TypeTwice", R"({"type":"custom","type":"custom","directory":"a"})", "duplicate field `type`", ""},
        ReadCase{"NoType", R"({"directory":"a"})", "missing field `type`", ""},
        ReadCase{"TextValue", R"("sameAsInput")", "expected internally tagged enum OutputFileDirectoryParams", ""},
        ReadCase{"NullValue", "null", "expected internally tagged enum OutputFileDirectoryParams", ""},
        ReadCase{"TwoValuesInOneText", R"({"type":"sameAsInput"} {"type":"sameAsInput"})", "trailing", ""}),
    case_name);

class NameRead : public testing::TestWithParam<ReadCase> {};
TEST_P(NameRead, Reads) { check<OutputFileNameParams>(GetParam()); }
// Each choice requires its own member and ignores the other's. With the pattern tag, a name beside
// it vanishes from the written form; with the specificName tag, a pattern does not stand in for
// the missing name.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameRead,
    testing::Values(
        ReadCase{"PatternIgnoresName", R"({"name":"n","type":"buildFromPattern","pattern":"{input}"})", "",
                 R"({"type":"buildFromPattern","pattern":"{input}"})"},
        ReadCase{"EmptyPattern", R"({"type":"buildFromPattern","pattern":""})", "",
                 R"({"type":"buildFromPattern","pattern":""})"},
        ReadCase{"EmptyName", R"({"type":"specificName","name":""})", "", R"({"type":"specificName","name":""})"},
        ReadCase{"UnknownTagListsDeclaredOrder", R"({"type":"pattern"})",
                 "unknown variant `pattern`, expected `buildFromPattern` or `specificName`", ""},
        ReadCase{"NameWithoutName", R"({"type":"specificName","pattern":"p"})", "missing field `name`", ""},
        ReadCase{"NumberValue", "1", "expected internally tagged enum OutputFileNameParams", ""}),
    case_name);

class BehaviourRead : public testing::TestWithParam<ReadCase> {};
TEST_P(BehaviourRead, Reads) { check<InputFileBehaviourParams>(GetParam()); }
// These choices carry no data, yet they are still read from and written as an object with a type
// member, not as a bare text or a boolean.
INSTANTIATE_TEST_SUITE_P(
    Cases, BehaviourRead,
    testing::Values(ReadCase{"KeepIgnoresDirectory", R"({"directory":"/d","type":"keep"})", "", R"({"type":"keep"})"},
                    ReadCase{"MoveToTrash", R"({"type":"moveToTrash"})", "", R"({"type":"moveToTrash"})"},
                    ReadCase{"KeepCapitalised", R"({"type":"Keep"})",
                             "unknown variant `Keep`, expected `keep` or `moveToTrash`", ""},
                    ReadCase{"BooleanValue", "true", "expected internally tagged enum InputFileBehaviourParams", ""}),
    case_name);

class RecordRead : public testing::TestWithParam<ReadCase> {};
TEST_P(RecordRead, Reads) { check<CurrentFileParams>(GetParam()); }
// An absent member and a null one read alike, and both are written as null, so the written record
// always shows its four members in one fixed order. Giving a member twice fails even if both are
// null. An error inside a nested choice fails the whole record instead of leaving that member
// unset.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRead,
    testing::Values(
        ReadCase{"NoMembers", "{}", "",
                 R"({"outputDirectory":null,"outputFileName":null,"inputFileBehaviour":null,"enableCopyFsMetadata":null})"},
        ReadCase{"FourNulls",
                 R"({"enableCopyFsMetadata":null,"inputFileBehaviour":null,"outputFileName":null,"outputDirectory":null})",
                 "",
                 R"({"outputDirectory":null,"outputFileName":null,"inputFileBehaviour":null,"enableCopyFsMetadata":null})"},
        ReadCase{"AllFour",
                 R"({"enableCopyFsMetadata":true,"inputFileBehaviour":{"type":"moveToTrash"},"other":1,)"
                 R"("outputFileName":{"name":"n","type":"specificName"},"outputDirectory":{"type":"sameAsInput"}})",
                 "",
                 R"({"outputDirectory":{"type":"sameAsInput"},"outputFileName":{"type":"specificName","name":"n"},)"
                 R"("inputFileBehaviour":{"type":"moveToTrash"},"enableCopyFsMetadata":true})"},
        ReadCase{"FailingChoiceFailsRecord", R"({"outputDirectory":{"type":"custom"}})", "missing field `directory`",
                 ""},
        ReadCase{"FlagAsText", R"({"enableCopyFsMetadata":"yes"})", "invalid type", ""},
        ReadCase{"MemberTwice", R"({"outputDirectory":null,"outputDirectory":null})",
                 "duplicate field `outputDirectory`", ""},
        ReadCase{"TextValue", R"("x")", "expected struct CurrentFileParams", ""}),
    case_name);

// Writes values built directly in C++, so the written form is pinned down without the reader
// taking part. The blank in the path and the braces in the pattern must come through unchanged.
TEST(FileParamsWrite, ChoicesPutTheTagFirst) {
  EXPECT_EQ(codec::to_json_text(OutputFileDirectoryParams{fp::CustomDirectory{"/a b"}}),
            R"({"type":"custom","directory":"/a b"})");
  EXPECT_EQ(codec::to_json_text(OutputFileNameParams{fp::BuildFromPattern{"{input} {counter}"}}),
            R"({"type":"buildFromPattern","pattern":"{input} {counter}"})");
  EXPECT_EQ(codec::to_json_text(InputFileBehaviourParams::Keep), R"({"type":"keep"})");
}

TEST(FileParamsRead, EmbeddedValueReadsByTheSameRules) {
  // The default nlohmann object keeps its keys sorted, so "directory" comes before "type" here
  // whatever order is typed. This makes the value another case of a tag that does not come first,
  // read from a parsed value instead of from text.
  const nlohmann::json arg = {{"directory", "/d"}, {"type", "custom"}};
  auto r = codec::read_value<OutputFileDirectoryParams>(arg);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<fp::CustomDirectory>(*r).directory, "/d");
}

}  // namespace
}  // namespace quenlo::features::mf
