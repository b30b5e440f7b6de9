// The dependency metadata records: their stored form and the table.
#include "features/deps/metadata_storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "features/remote_config_manifest/store_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::deps::metadata_storage {
namespace {

// Sets the three required texts and leaves the optional ones absent. The version keeps its
// default, which the first test shows to be 1. The upper-case AB shows that digests are stored as
// given, with no change of case.
DependencyMetadataRecord minimal() {
  DependencyMetadataRecord r;
  r.download_url = "https://a.test/f.zip";
  r.download_sha256 = "AB";
  r.app_managed_executable_sha256 = "cd";
  return r;
}

TEST(DependencyMetadataRecordForm, AbsentOptionalsAreLeftOutAndReadBackAbsent) {
  // The whole text is compared, so the order of the members is fixed as well as the leaving out of
  // absent ones, which are not written as null.
  const std::string text = codec::to_json_text(minimal());
  EXPECT_EQ(text, R"({"schema_version":1,"download_url":"https://a.test/f.zip","download_sha256":"AB",)"
                  R"("app_managed_executable_sha256":"cd"})");
  EXPECT_EQ(codec::read_json<DependencyMetadataRecord>(text).value(), minimal());

  // With the three optional members set, the record must survive writing and reading unchanged.
  DependencyMetadataRecord full = minimal();
  full.last_successful_healthcheck_sha256 = "ef";
  full.licences_markdown = "# Licences";
  full.licences_executable_sha256 = "ef";
  EXPECT_EQ(codec::read_json<DependencyMetadataRecord>(codec::to_json_text(full)).value(), full);
}

// One text to read and what should come of it. The name also serves as the test's name, through
// CaseName.
struct ReadCase {
  std::string name;
  std::string text;
  std::optional<std::string> error;  // a part of the message; nothing: reads
};

class DependencyMetadataRecordReading : public ::testing::TestWithParam<ReadCase> {};

// A case without an error expects the read to succeed and does not look at the values. Otherwise
// the rendered error must contain the given part.
TEST_P(DependencyMetadataRecordReading, Reads) {
  auto got = codec::read_json<DependencyMetadataRecord>(GetParam().text);
  if (!GetParam().error) {
    EXPECT_TRUE(got) << got.error().render();
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().render(), ::testing::HasSubstr(*GetParam().error));
}

// The array form gives the seven members by position: version 1, the address "a", the digests "b"
// and "c", no healthcheck digest, the licences "# L" and no licences digest. Version 2 is accepted
// here because reading checks the shape alone; refusing another version is left to validation. A
// version of -1 fails because the member is an unsigned 32-bit number.
INSTANTIATE_TEST_SUITE_P(
    Table, DependencyMetadataRecordReading,
    ::testing::Values(
        ReadCase{"members_in_any_order",
                 R"({"app_managed_executable_sha256":"c","download_sha256":"b","download_url":"a","schema_version":1})",
                 std::nullopt},
        ReadCase{"array_of_seven", R"([1,"a","b","c",null,"# L",null])", std::nullopt},
        ReadCase{"a_later_schema_version_reads", R"({"schema_version":2,"download_url":"a","download_sha256":"b","app_managed_executable_sha256":"c"})",
                 std::nullopt},
        ReadCase{"missing_required_member", R"({"schema_version":1,"download_url":"a","download_sha256":"b"})",
                 "missing field `app_managed_executable_sha256`"},
        ReadCase{"wrong_type_names_the_record", R"("text")", "expected struct DependencyMetadataRecord"},
        ReadCase{"negative_version", R"({"schema_version":-1,"download_url":"a","download_sha256":"b","app_managed_executable_sha256":"c"})",
                 "integer `-1`, expected u32"}),
    test_support::CaseName());

class MetadataTable : public remote_config_manifest::test::StoreFixture {
 protected:
  // The base must set itself up first. The table is then initialised once, before a test reads or
  // writes through either handle below.
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(block_on(metadata.init()));
  }
  // Two handles on one table: this one deals in whole records, while the raw one below can store
  // values that are not records. Both are made from the base class's database, which exists before
  // these members are initialised.
  MetadataStorage metadata = MetadataStorage::create(db, "dependencies_metadata").value();
  service::kv_store::KvStore raw = db.table("dependencies_metadata").value();
};

TEST_F(MetadataTable, ARecordIsReplacedWholeAndAbsentNamesGiveNothing) {
  // A name with no record is a success holding nothing, so callers can tell it from a failed read.
  EXPECT_EQ(block_on(metadata.get("ffmpeg")).value(), std::nullopt);
  DependencyMetadataRecord verified = minimal();
  verified.licences_markdown = "text";
  ASSERT_TRUE(block_on(metadata.set("ffmpeg", verified)));
  // The second record has no licences text. Reading back exactly the minimal record shows that set
  // replaces and does not merge: the earlier text is gone.
  ASSERT_TRUE(block_on(metadata.set("ffmpeg", minimal())));
  EXPECT_EQ(block_on(metadata.get("ffmpeg")).value(), minimal());
  EXPECT_EQ(block_on(metadata.get("gifsicle")).value(), std::nullopt);
}

TEST_F(MetadataTable, AStoredTextThatDoesNotReadFailsUnderTheNamesContexts) {
  // A bare 5 can be stored as a value but is no record, so the failure comes from reading it back.
  // The chain names the dependency first and the table key beneath it.
  ASSERT_TRUE(block_on(raw.set("ffmpeg", 5)));
  auto got = block_on(metadata.get("ffmpeg"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain().at(0), "deps-metadata-store-get name=ffmpeg");
  EXPECT_EQ(got.error().chain().at(1), "kv-store-get-deserialize key=ffmpeg");
}

TEST_F(MetadataTable, ARefusedTableNameFailsUnderItsContext) {
  // The space and the quote make the name unacceptable. The refusal comes from create itself,
  // before init is called.
  auto refused = MetadataStorage::create(db, "no such\"table");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain().front(), "deps-metadata-store-init");
}

}  // namespace
}  // namespace quenlo::features::deps::metadata_storage
