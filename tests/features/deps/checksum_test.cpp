// The checksum of an executable and the download location this system takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "features/deps/download_metadata.hpp"
#include "features/remote_config_manifest/store_support.hpp"
#include "support/command.hpp"

namespace quenlo::features::deps::download_metadata {
namespace {

// Adds nothing to the fixture and serves to give these tests a suite name of their own.
class FileChecksum : public remote_config_manifest::test::StoreFixture {};

// Sizes around the one read buffer and a file of many buffers.
TEST_F(FileChecksum, EqualsTheSystemToolAcrossBufferBoundaries) {
  // With a buffer of 65536 bytes, the second size fills it exactly, the third leaves one byte for
  // a second read, and 3 << 20 is 3145728 bytes, or 48 full buffers.
  for (const std::size_t size : {std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string path = dir / ("f" + std::to_string(size));
    {
      std::ofstream out(path, std::ios::binary);
      // k * 7 alone repeats every 256 bytes, which would make full buffers equal. The k / 251 term
      // shifts them: the byte at 0 is 0 and the one at 65536 is 5, so a repeated or swapped buffer
      // changes the checksum.
      for (std::size_t k = 0; k < size; ++k) out.put(static_cast<char>((k * 7 + k / 251) & 0xFF));
    }
    const auto expected = test_support::command_output("sha256sum '" + path + "'");
    ASSERT_TRUE(expected);
    auto got = block_on(file_sha256(path));
    ASSERT_TRUE(got) << got.error().render();
    // The tool prints 64 hex digits and then the file name, so the name is cut off.
    EXPECT_EQ(*got, expected->substr(0, 64));
  }
}

TEST_F(FileChecksum, AnEmptyOrMissingFileHasNoChecksum) {
  const std::string empty = dir / "empty";
  std::ofstream(empty).close();
  const std::string directory = dir / "folder";
  std::filesystem::create_directory(directory);
  struct Case {
    std::string path;
    std::string message;
  };
  // Each case stops at a different step. An empty file is refused although SHA-256 is defined for
  // no input, a missing one fails on opening, and a directory opens but cannot be read.
  for (const Case& c : {Case{empty, "deps-checksum-file-empty path=" + empty},
                        Case{dir / "missing", "deps-checksum-open path=" + (dir / "missing")},
                        Case{directory, "deps-checksum-read path=" + directory}}) {
    SCOPED_TRACE(c.path);
    auto got = block_on(file_sha256(c.path));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(DownloadMetadataChoice, TheRegularFieldsApplyEvenWithAllLegacyFieldsSet) {
  remote_config_manifest::ExecutableDependency d;
  // All six values differ, so taking one from the wrong set would show.
  d.download_url = "https://a.test/x.zip";
  d.download_fallback_url = "https://b.test/x.zip";
  d.download_sha256 = "ab";
  d.macos_legacy_download_url = "https://legacy.test/x.zip";
  d.macos_legacy_download_fallback_url = "https://legacy-b.test/x.zip";
  d.macos_legacy_download_sha256 = "cd";
  const DownloadMetadata m = resolve(d);
  EXPECT_EQ(m.url, "https://a.test/x.zip");
  EXPECT_EQ(m.fallback_url, "https://b.test/x.zip");
  EXPECT_EQ(m.sha256, "ab");
}

TEST(Sha256Comparison, IgnoresAsciiCaseOnly) {
  EXPECT_TRUE(same_sha256("abcdef01", "ABCDEF01"));
  EXPECT_FALSE(same_sha256("abcdef01", "abcdef02"));
  // A trailing blank makes a difference here, so a caller has to trim the expected value first.
  EXPECT_FALSE(same_sha256("abcdef01", "abcdef01 "));
}

}  // namespace
}  // namespace quenlo::features::deps::download_metadata
