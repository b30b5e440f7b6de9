/*
 * Pins the JSON text of the media types in both directions: the names and shapes that read_json
 * takes, the message for those it refuses, and the text that to_json_text writes. One parsed
 * CurrentFileParams is written out again, which shows that absent fields come back as null.
 */
#include "features/mf/types/media.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/source/source.hpp"

namespace quenlo::features::mf {
namespace {

TEST(MediaTypes, NamesOnly) {
  EXPECT_EQ(*codec::read_json<MediaType>(R"("gif")"), MediaType::Gif);
  // Names match by case. The column is that of the closing quote, as the text with its quotes is 5
  // characters long.
  EXPECT_EQ(codec::read_json<MediaType>(R"("PDF")").error().message(),
            "unknown variant `PDF`, expected one of `video`, `image`, `gif`, `pdf` at line 1 column 5");
  EXPECT_FALSE(codec::read_json<MediaType>("3"));
  EXPECT_FALSE(codec::read_json<MediaType>(R"({"gif":null})"));
  EXPECT_EQ(codec::to_json_text(MediaType::Pdf), R"("pdf")");
}

TEST(MediaTypes, FileParamsAndSources) {
  // The type tag may come after the field it governs; writing puts it first.
  auto p = codec::read_json<CurrentFileParams>(R"({"outputFileName":{"pattern":"{name}","type":"buildFromPattern"}})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->outputDirectory);
  EXPECT_EQ(std::get<file_params::BuildFromPattern>(*p->outputFileName).pattern, "{name}");
  EXPECT_EQ(codec::to_json_text(*p),
            R"({"outputDirectory":null,"outputFileName":{"type":"buildFromPattern","pattern":"{name}"},)"
            R"("inputFileBehaviour":null,"enableCopyFsMetadata":null})");
  EXPECT_EQ(codec::read_json<CurrentFileParams>(R"({"inputFileBehaviour":{"type":"trash"}})").error().message(),
            "unknown variant `trash`, expected `keep` or `moveToTrash` at line 1 column 37");
  EXPECT_EQ(codec::to_json_text(MediaFileSource{source::DeeplinkCompressFiles{}}),
            R"({"type":"DEEPLINK_COMPRESS_FILES"})");
  EXPECT_EQ(codec::read_json<MediaFileSource>(R"({"type":"main_window"})").error().message().substr(0, 50),
            "unknown variant `main_window`, expected one of `MA");
}

}  // namespace
}  // namespace quenlo::features::mf
