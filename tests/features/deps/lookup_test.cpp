// Finding a dependency and its executable through the stored manifest.
#include "features/deps/provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/store_support.hpp"

namespace quenlo::features::deps::provider {
namespace {

using remote_config_manifest::test::document;

// The name and path are spliced into the JSON text as they are, with no escaping, so they must
// hold no quote or backslash. Both download addresses and the digest are the same for each entry,
// which leaves the name and archive path to tell two entries apart.
std::string executable(std::string_view name, std::string_view archive_path) {
  return R"({"name":")" + std::string(name) + R"(","description":"d","download_url":"https://a.test/x.zip",)"
         R"("download_fallback_url":"https://b.test/x.zip","download_sha256":"ab","archive_path":")" +
         std::string(archive_path) + R"(","healthcheck":{"args":[],"exit_code":0,"combined_output_regex":null}})";
}

class DependencyLookup : public remote_config_manifest::test::StoreFixture {
 protected:
  // Each call builds a new Provider over the fixture's one store and database. Tests can therefore
  // call it before or after storing a manifest. The directory name set here is the one the path
  // expectations end with.
  Provider provider() {
    corvane::config::models::DependenciesConfig config;
    config.directory_path = "dependencies_executable";
    return Provider(config, storage::Storage(store),
                    metadata_storage::MetadataStorage::create(db, "dependencies_metadata").value());
  }
  // The list is the inside of a JSON array: entries joined by commas, with none at the end. It is
  // filed under linux-x64, so these tests expect to run on that platform.
  void put_executables(const std::string& list) {
    put_manifest(document({{"dependencies_sideloaded", R"({"linux-x64":{"executables":[)" + list + "]}}"}}));
  }
};

TEST_F(DependencyLookup, AKnownNameGivesItsPathUnderTheLocalDataDirectoryWhetherOrNotTheFileExists) {
  put_executables(executable("ffmpeg", "bin/ffmpeg") + "," + executable("gifsicle", "gifsicle"));
  auto path = block_on(provider().executable_path("ffmpeg"));
  ASSERT_TRUE(path) << path.error().render();
  ASSERT_TRUE(path->has_value());
  EXPECT_EQ(path->value().front(), '/');
  // The path is the configured directory, then the dependency's name, then its archive path, which
  // gives ffmpeg/bin/ffmpeg here.
  EXPECT_THAT(path->value(), ::testing::EndsWith("/dependencies_executable/ffmpeg/bin/ffmpeg"));
  // Nothing was installed, so the lookup answers from the manifest alone. A caller must check for
  // the file itself.
  EXPECT_FALSE(std::filesystem::exists(path->value()));
}

TEST_F(DependencyLookup, AnUnknownNameGivesNothingAndNoError) {
  put_executables(executable("ffmpeg", "bin/ffmpeg"));
  // Names match letter for letter: FFmpeg does not find the ffmpeg entry. The outer result still
  // succeeds and the optional inside it is empty.
  auto path = block_on(provider().executable_path("FFmpeg"));
  ASSERT_TRUE(path) << path.error().render();
  EXPECT_FALSE(path->has_value());
}

TEST_F(DependencyLookup, TheFirstOfTwoEntriesWithOneNameWins) {
  put_executables(executable("ffmpeg", "first") + "," + executable("ffmpeg", "second"));
  auto found = block_on(provider().dependency("ffmpeg"));
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(found->value().archive_path, "first");
  // Both entries stay in the configuration, so the duplicate is settled by the lookup and not by
  // dropping one while reading.
  EXPECT_EQ(block_on(provider().config())->size(), 2u);
}

TEST_F(DependencyLookup, WithoutThisPlatformsEntryEveryLookupFails) {
  // The manifest itself is present and readable but has an entry for another platform. That is an
  // error, unlike an unknown name, which gives an empty optional.
  put_manifest(document({{"dependencies_sideloaded", R"({"macos-x64":{"executables":[]}})"}}));
  auto path = block_on(provider().executable_path("ffmpeg"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().chain(), (std::vector<std::string>{"deps-storage-get-config",
                                                            "remote-config-manifest-deps-config-missing platform=linux-x64"}));
}

TEST_F(DependencyLookup, WithoutAManifestTheLookupFailsUnderItsContext) {
  // No manifest was put into the store. The checks look at the outermost and innermost messages,
  // which leaves the contexts between them free to change.
  auto path = block_on(provider().executable_path("ffmpeg"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().chain().front(), "deps-storage-get-config");
  EXPECT_EQ(path.error().chain().back(), "remote-config-manifest-not-found key=remote_config_manifest");
}

}  // namespace
}  // namespace quenlo::features::deps::provider
