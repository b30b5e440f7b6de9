#include "features/mf/types/media.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/source/source.hpp"
#include "support/failure.hpp"

namespace quenlo::features::mf {
namespace {

TEST(MediaTypes, NamesOnly) {
  EXPECT_EQ(*codec::read_json<MediaType>(R"("gif")"), MediaType::Gif);
  EXPECT_EQ(codec::read_json<MediaType>(R"("PDF")").error().message(),
            "unknown variant `PDF`, expected one of `video`, `image`, `gif`, `pdf` at line 1 column 5");
  EXPECT_EQ(test_support::failure_message(codec::read_json<MediaType>("3")),
            "invalid type: integer `3`, expected a media type name at line 1 column 1");
  EXPECT_EQ(test_support::failure_message(codec::read_json<MediaType>(R"({"gif":null})")),
            "invalid type: map, expected a media type name at line 1 column 0");
  EXPECT_EQ(codec::to_json_text(MediaType::Pdf), R"("pdf")");
}

TEST(MediaTypes, FileParamsAndSources) {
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
