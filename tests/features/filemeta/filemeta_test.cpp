// The metadata steps on real files: images made by ffmpeg and tagged by
// exiftool, file times, and the file-manager tags attribute.
#include "features/filemeta/filemeta.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <string>

#include "features/filemeta/image_fixtures.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::filemeta {
namespace {

using test::has_tag;
using test::read_tags;
using test::tag_value;
using nlohmann::json;

// Base of the image tests. Skipping in `SetUp` keeps the test body from running, so the tests may
// rely on both tools.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_image_tools()) GTEST_SKIP() << "ffmpeg and exiftool are needed";
  }
  std::string path(const std::string& name) const { return dir / name; }
  sql_test::TempDir dir;
};

// The extension of `file` selects the image format, and `codec_args` are extra ffmpeg arguments
// for formats that need them.
struct FormatCase {
  const char* name;
  const char* file;
  const char* codec_args;
};

class StripTable : public ImageTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(StripTable, RemovesIdentifyingDataAndKeepsOrientation) {
  const auto& c = GetParam();
  const std::string out = path(c.file);
  ASSERT_TRUE(test::make_image(out, c.codec_args));
  ASSERT_TRUE(test::tag_identifying(out));
  const auto before = read_tags(out);
  // Shows that the tags were really written; otherwise their absence after stripping would prove
  // nothing.
  ASSERT_TRUE(has_tag(before, "Make")) << before.dump();
  ASSERT_TRUE(has_tag(before, "GPSLatitude")) << before.dump();

  // The input path is never created, so stripping has to work on the output alone.
  auto done = apply_image_metadata(path("unused"), out, ImageMetadataMode::Strip);
  ASSERT_TRUE(done) << done.error().render();

  const auto after = read_tags(out);
  for (const char* gone : {"Make", "Model", "Artist", "Software", "GPSLatitude", "GPSLongitude", "DateTimeOriginal",
                           "Creator", "Keywords"})
    EXPECT_FALSE(has_tag(after, gone)) << gone << " in " << after.dump();
  // Orientation names nobody, and viewers need it to show the picture the right way up, so it must
  // survive. The width shows that the file still reads as an image.
  EXPECT_EQ(tag_value(after, "Orientation"), nlohmann::json(6)) << after.dump();
  EXPECT_EQ(tag_value(after, "ImageWidth"), nlohmann::json(16)) << after.dump();
}

INSTANTIATE_TEST_SUITE_P(Table, StripTable,
                         ::testing::Values(FormatCase{"jpeg", "photo.jpg", ""}, FormatCase{"png", "photo.png", ""},
                                           FormatCase{"webp", "photo.webp", ""},
                                           FormatCase{"tiff", "photo.tiff", ""}),
                         test_support::CaseName());

TEST_F(ImageTest, KeepCopiesTheInputsExifAndLocation) {
  const std::string in = path("in.jpg");
  const std::string out = path("out.jpg");
  ASSERT_TRUE(test::make_image(in));
  ASSERT_TRUE(test::tag_identifying(in));
  ASSERT_TRUE(test::make_image(out));
  // The fresh output has no location, so the one found afterwards can only come from the input.
  ASSERT_FALSE(has_tag(read_tags(out), "GPSLatitude"));

  auto done = apply_image_metadata(in, out, ImageMetadataMode::Keep);
  ASSERT_TRUE(done) << done.error().render();

  const auto after = read_tags(out);
  // Exif stores coordinates as fractions of degrees, minutes and seconds, so the decimal value may
  // come back slightly rounded. A missing tag becomes 0 and fails the comparison.
  EXPECT_NEAR(tag_value(after, "GPSLatitude").value_or(0).get<double>(), 48.1, 1e-6) << after.dump();
  EXPECT_EQ(tag_value(after, "DateTimeOriginal"), nlohmann::json("2020:01:02 03:04:05")) << after.dump();
  EXPECT_EQ(tag_value(after, "Keywords"), nlohmann::json("holiday")) << after.dump();
}

// The reverse of the test above: here the output carries the tags. An input with nothing to copy
// must neither cause an error nor clear what the output has.
TEST_F(ImageTest, KeepWithAnUntaggedInputLeavesTheOutputsTags) {
  const std::string in = path("in.jpg");
  const std::string out = path("out.jpg");
  ASSERT_TRUE(test::make_image(in));
  ASSERT_TRUE(test::make_image(out));
  ASSERT_TRUE(test::tag_identifying(out));

  auto done = apply_image_metadata(in, out, ImageMetadataMode::Keep);
  ASSERT_TRUE(done) << done.error().render();
  EXPECT_TRUE(has_tag(read_tags(out), "GPSLatitude"));
}

struct PrintCase {
  const char* name;
  const char* file;
  ImageMetadataMode mode;
};

class PrintTable : public ImageTest, public ::testing::WithParamInterface<PrintCase> {};

// Encoders drop the profile and the print resolution; without the profile
// colours shift, and neither names anybody.
TEST_P(PrintTable, TheInputsProfileAndResolutionAreKept) {
  const auto& c = GetParam();
  const std::string icc = "/usr/share/color/icc/ghostscript/a98.icc";
  if (!std::filesystem::exists(icc)) GTEST_SKIP() << icc << " is needed";
  const std::string in = path(std::string("in.") + c.file);
  const std::string out = path(std::string("out.") + c.file);
  ASSERT_TRUE(test::make_image(in));
  // A JPEG can state its resolution twice, in the JFIF header and in the Exif IFD0 block, and
  // programs may read either one, so both are set and checked. PNG has no JFIF header.
  const bool jpeg = std::string(c.file) == "jpg";
  ASSERT_TRUE(test_support::run_command("exiftool -q -q -overwrite_original '-ICC_Profile<=" + icc +
                                        "' -IFD0:XResolution=350 -IFD0:YResolution=350 -IFD0:ResolutionUnit=inches " +
                                        (jpeg ? "-JFIF:XResolution=350 -JFIF:YResolution=350 -JFIF:ResolutionUnit=inches "
                                              : "") +
                                        "'" + in + "'")
                  .ok());
  ASSERT_TRUE(test::make_image(out));
  // The encoder's output starts without a profile, so a match below means that the profile was
  // carried over.
  ASSERT_FALSE(has_tag(read_tags(out), "ProfileDescription"));

  auto done = apply_image_metadata(in, out, c.mode);
  ASSERT_TRUE(done) << done.error().render();

  const auto profile = [](const std::string& p) {
    return test_support::command_output("exiftool -b -ICC_Profile '" + p + "' | sha256sum").value_or("");
  };
  // The profile is compared byte for byte through its hash. Both hashes are taken from standard
  // input, so no file name gets into the text, and the differing fallbacks "" and "-" keep two
  // failed commands from passing as equal.
  EXPECT_EQ(profile(out), test_support::command_output("sha256sum < '" + icc + "'").value_or("-"));
  const auto after = read_tags(out);
  EXPECT_EQ(after.value("IFD0:XResolution", json()), json(350)) << after.dump();
  // Inches are coded as 2 in Exif but as 1 in JFIF, hence the different numbers for the same unit.
  EXPECT_EQ(after.value("IFD0:ResolutionUnit", json()), json(2)) << after.dump();
  if (jpeg) {
    EXPECT_EQ(after.value("JFIF:XResolution", json()), json(350)) << after.dump();
    EXPECT_EQ(after.value("JFIF:YResolution", json()), json(350)) << after.dump();
    EXPECT_EQ(after.value("JFIF:ResolutionUnit", json()), json(1)) << after.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PrintTable,
                         ::testing::Values(PrintCase{"jpeg_strip", "jpg", ImageMetadataMode::Strip},
                                           PrintCase{"jpeg_keep", "jpg", ImageMetadataMode::Keep},
                                           PrintCase{"png_strip", "png", ImageMetadataMode::Strip},
                                           PrintCase{"png_keep", "png", ImageMetadataMode::Keep}),
                         test_support::CaseName());

// Formats whose metadata cannot be rewritten must be refused in both modes, with the file left in
// place at its old size.
class UnwritableTable : public ImageTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(UnwritableTable, FailsAndLeavesTheFile) {
  const auto& c = GetParam();
  const std::string out = path(c.file);
  // Not each ffmpeg build has an encoder for each of these formats, so failing to make the sample
  // skips the case instead of failing it.
  if (!test::make_image(out, c.codec_args)) GTEST_SKIP() << "ffmpeg cannot write " << c.file;
  const auto size = std::filesystem::file_size(out);
  for (auto mode : {ImageMetadataMode::Strip, ImageMetadataMode::Keep}) {
    // The sample serves as input and output at once, so Keep also has an existing input, and the
    // refusal is not due to a missing file.
    auto done = apply_image_metadata(out, out, mode);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message().starts_with("image-")) << done.error().render();
  }
  EXPECT_EQ(std::filesystem::file_size(out), size);
}

INSTANTIATE_TEST_SUITE_P(Table, UnwritableTable,
                         ::testing::Values(FormatCase{"gif", "anim.gif", ""},
                                           FormatCase{"avif", "photo.avif", "-c:v libaom-av1 -still-picture 1"},
                                           FormatCase{"not_an_image", "notes.txt", "-f rawvideo"}),
                         test_support::CaseName());

// Unlike the image tests, these need neither ffmpeg nor exiftool, because the content of the files
// does not matter.
class FileTest : public ::testing::Test {
 protected:
  std::string touch(const std::string& name) {
    const std::string p = dir / name;
    sql_test::write_file(p, "bytes");
    return p;
  }
  sql_test::TempDir dir;
};

TEST_F(FileTest, TimesAreCopied) {
  const std::string in = touch("in");
  const std::string out = touch("out");
  // The first element is the access time and the second the modification time. All four numbers
  // differ, so swapped times or a loss of the nanoseconds would show.
  const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, in.c_str(), times, 0), 0);

  auto done = copy_time_metadata(in, out);
  ASSERT_TRUE(done) << done.error().render();
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
}

// The output must already exist: copying times does not create it but fails with an error from
// opening the file.
TEST_F(FileTest, TimesOfAMissingOutputFail) {
  auto done = copy_time_metadata(touch("in"), dir / "missing");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("fs-open-error path=")) << done.error().render();
}

TEST_F(FileTest, TagsAttributeIsCopied) {
  const std::string in = touch("in");
  const std::string out = touch("out");
  // Setting the attribute also tests whether the temporary directory's file system supports user
  // attributes at all.
  if (!test_support::run_command("setfattr -n user.xdg.tags -v 'red,work' '" + in + "' 2>/dev/null").ok())
    GTEST_SKIP() << "the file system refuses user attributes";

  auto done = copy_finder_metadata(in, out);
  ASSERT_TRUE(done) << done.error().render();
  EXPECT_EQ(test_support::command_output("getfattr --only-values -n user.xdg.tags '" + out + "' 2>/dev/null"),
            "red,work");
}

// Missing tags are the normal case and not an error, and the output must not receive an empty
// attribute instead.
TEST_F(FileTest, InputWithoutTagsIsSkipped) {
  const std::string in = touch("in");
  const std::string out = touch("out");
  auto done = copy_finder_metadata(in, out);
  ASSERT_TRUE(done) << done.error().render();
  // With a size of 0, `getxattr` only reports the length. A negative result means failure, as for
  // an absent attribute, while an empty attribute would give 0.
  EXPECT_LT(::getxattr(out.c_str(), "user.xdg.tags", nullptr, 0), 0);
}

}  // namespace
}  // namespace quenlo::features::filemeta
