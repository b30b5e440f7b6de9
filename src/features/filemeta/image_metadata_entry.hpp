#pragma once
// The entry of the image-metadata module (Exiv2 and what it links, mapped
// only once an image's metadata is first written). A C interface: nothing of
// the program's own types crosses it.
#include <string_view>

namespace quenlo::features::filemeta {

inline constexpr std::string_view kImageMetadataModule = "quenlo-imagemeta.so";
inline constexpr const char* kImageMetadataEntry = "quenlo_image_metadata_apply";

extern "C" {
// Hears the failed step's id and the library's own message, once.
using ImageMetadataFailed = void (*)(void* context, const char* step, const char* message);
// Rewrites the output's metadata in place (strip: nonzero); false when a
// step failed, after `failed` heard which.
using ImageMetadataApply = bool (*)(const char* input_path, const char* output_path, int strip,
                                    ImageMetadataFailed failed, void* context);
}

}  // namespace quenlo::features::filemeta
