#include "utils/file_extension.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenlo::utils {
namespace {

using Opt = std::optional<std::string>;

TEST(FileExtension, Table) {
  const struct {
    const char* path;
    Opt expected;
  } cases[] = {
      {"movie.MP4", "MP4"},
      {"/videos/movie.MP4", "MP4"},
      {"archive.tar.gz", "gz"},
      {".hidden", "hidden"},
      {"name.", ""},
      {"README", "README"},        // a name without a dot is its own extension
      {"/dir.d/README", "README"},  // dots of parent directories do not count
      {"dir/clip.mov/", "mov"},     // trailing separators are ignored
      {"dir/clip.mov/.", "mov"},
      {"dir/clip.mov//./", "mov"},
      {"a b.Png ", "Png "},  // no trimming
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"..", std::nullopt},
      {"/videos/..", std::nullopt},
      {"videos/../", std::nullopt},
      {"photo.\xff\xfe", "\uFFFD\uFFFD"},
      {"caf\xc3\xa9.JPG", "JPG"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.path), c.expected) << '"' << c.path << '"';
}

TEST(NormalizeFileExtension, Table) {
  const struct {
    const char* text;
    Opt expected;
  } cases[] = {
      {"MP4", "mp4"},
      {" .PNG ", "png"},
      {"\t\n.PNG\u00a0", "png"},  // Unicode white space
      {"...jpg", "jpg"},          // every leading dot
      {"tar.GZ.", "tar.gz."},     // inner and trailing dots stay
      {"\u00c9PS", "\u00c9ps"},   // only ASCII letters are lowered
      {".", std::nullopt},
      {"....", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {". png", " png"},  // trimming comes before the dots are removed
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_file_extension(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quenlo::utils
