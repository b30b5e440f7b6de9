// Module names, the operating-system version loaded modules are told, and
// the stored form of a predefined module's remote state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "codec/codec.hpp"
#include "features/ext/storage/module_name.hpp"
#include "features/ext/storage/remote_state.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::ext::storage {
namespace {

// Checks three independent pieces against fixed tables of inputs: the name derived from a module's
// text, the three-part version taken from an os-release text, and the JSON form of a predefined
// module's remote state. Each table is a struct of cases fed to a value-parameterized suite, with
// a few plain tests beside them for relations that one expected value can't express. Nothing is
// shared between the tests, and only the one that calls os_version() depends on the machine it
// runs on.
struct NameCase {
  const char* name;
  std::string text;
  // PYTHONHASHSEED=0 python3.11 -c 'import sys; print(hash(sys.argv[1].encode() + b"\xff") % 2**64)' TEXT
  const char* expected;
};

class ModuleNameTest : public ::testing::TestWithParam<NameCase> {};

// The expected hash covers the text plus one 0xff byte, so the block edges sit one byte early:
// "abcdefg" is 7 bytes but hashes 8, exactly one block, while "abcdefgh" hashes 9. The number is
// written as unsigned decimal, which is why the reference command takes Python's signed hash
// modulo 2**64.
TEST_P(ModuleNameTest, MatchesTheReferenceHash) {
  EXPECT_EQ(module_name(GetParam().text), std::string("tmp_extension_") + GetParam().expected);
}

// Lengths around the 8-byte blocks, and bytes outside ASCII.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ModuleNameTest,
    ::testing::Values(NameCase{"empty", "", "3476900567878811119"}, NameCase{"one_byte", "a", "8186225505942432243"},
                      NameCase{"three_bytes", "abc", "17224545590736200989"},
                      NameCase{"seven_bytes", "abcdefg", "2492161047327640297"},
                      NameCase{"eight_bytes", "abcdefgh", "6689927370435554326"},
                      NameCase{"fifteen_bytes", "0123456789abcde", "9404616960125716016"},
                      NameCase{"module", "export default {};", "15796438024925393517"},
                      NameCase{"utf8", "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93", "577153411483943835"}),
    test_support::CaseName());

TEST(ModuleName, EqualTextsShareANameAndDifferentTextsDoNot) {
  const std::string code = "export default { extensionMetadata() { return {}; } };";
  // The copy has its own buffer, so equal names show that the contents count and not the address.
  EXPECT_EQ(module_name(code), module_name(std::string(code)));
  EXPECT_NE(module_name(code), module_name(code + " "));
  EXPECT_NE(module_name("ab"), module_name("ba"));
}

struct VersionCase {
  const char* name;
  const char* os_release;
  const char* expected;
};

class OsVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(OsVersionTest, CompletesToThreeNumbers) {
  // Parts are read as numbers, so "22.04" gives 22.4.0 without the leading zero, and absent parts
  // become 0. Four parts are not cut down to three: the whole value falls back to 0.0.0, as it
  // does for a word or a missing VERSION_ID.
  EXPECT_EQ(os_version_from_release(GetParam().os_release), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, OsVersionTest,
    ::testing::Values(VersionCase{"major_quoted", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "12.0.0"},
                      VersionCase{"major_minor", "VERSION_ID=22.04\n", "22.4.0"},
                      VersionCase{"three_numbers", "VERSION_ID='1.2.3'\n", "1.2.3"},
                      VersionCase{"four_numbers", "VERSION_ID=1.2.3.4\n", "0.0.0"},
                      VersionCase{"rolling", "VERSION_ID=rolling\n", "0.0.0"},
                      VersionCase{"none", "NAME=Arch\n", "0.0.0"}, VersionCase{"empty_file", "", "0.0.0"}),
    test_support::CaseName());

TEST(OsVersion, RunningSystemGivesThreeNumbers) {
  // The pattern has to match the whole string, so a fourth number or a suffix would fail here.
  EXPECT_THAT(os_version(), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

struct StateCase {
  const char* name;
  const char* text;
  const char* error;  // nothing: reads as `state`
  PredefinedExtensionRemoteState state;
};

class RemoteStateReadTest : public ::testing::TestWithParam<StateCase> {};

// When error is set the case's state is not looked at, so those rows leave it empty.
TEST_P(RemoteStateReadTest, Reads) {
  auto read = codec::read_json<PredefinedExtensionRemoteState>(GetParam().text);
  if (GetParam().error) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), GetParam().error);
  } else {
    ASSERT_TRUE(read) << read.error().render();
    EXPECT_EQ(*read, GetParam().state);
  }
}

// Columns count from 1 and point at where the reader stopped. In the duplicate case the second
// "signature" key fills columns 18 to 28, so the error is at its closing quote; in the
// missing-name case column 17 is the closing brace, since absence is known only at the end of the
// object.
INSTANTIATE_TEST_SUITE_P(
    Forms, RemoteStateReadTest,
    ::testing::Values(
        StateCase{"object", R"({"signature":"s","extension_name":"n","etag":"\"e\""})", nullptr, {"s", "n", "\"e\""}},
        StateCase{"null_etag", R"({"etag":null,"extension_name":"n","signature":"s"})", nullptr, {"s", "n", {}}},
        StateCase{"absent_etag_unknown_key", R"({"signature":"s","extension_name":"n","x":1})", nullptr, {"s", "n", {}}},
        StateCase{"array", R"(["s","n","e"])", nullptr, {"s", "n", "e"}},
        StateCase{"duplicate", R"({"signature":"s","signature":"t","extension_name":"n"})",
                  "duplicate field `signature` at line 1 column 28", {}},
        StateCase{"missing_name", R"({"signature":"s"})", "missing field `extension_name` at line 1 column 17", {}}),
    test_support::CaseName());

// An absent etag is written as null and not left out, and the key order is fixed. The quotes
// around an ETag belong to its value, so they appear escaped.
TEST(RemoteState, WritesThreeKeysInOrderWithNullEtag) {
  EXPECT_EQ(codec::to_json_text(PredefinedExtensionRemoteState{"s", "n", std::nullopt}),
            R"({"signature":"s","extension_name":"n","etag":null})");
  EXPECT_EQ(codec::to_json_text(PredefinedExtensionRemoteState{"s", "n", "\"1-2\""}),
            R"({"signature":"s","extension_name":"n","etag":"\"1-2\""})");
}

}  // namespace
}  // namespace quenlo::features::ext::storage
