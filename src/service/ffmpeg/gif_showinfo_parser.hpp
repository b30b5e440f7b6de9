#pragma once
// The frames of a GIF as ffmpeg's showinfo filter reports them.
#include <cstdint>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"

namespace quenlo::service::ffmpeg {

struct FfmpegGifFrame {
  std::uint64_t index = 0;
  float durationSeconds = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const FfmpegGifFrame&) const = default;
};
template <class = void>
auto describe(codec::of<FfmpegGifFrame>) {
  using F = FfmpegGifFrame;
  return codec::record("FfmpegGifFrame", codec::field("index", &F::index),
                       codec::field("durationSeconds", &F::durationSeconds), codec::field("width", &F::width),
                       codec::field("height", &F::height));
}

struct FramesMetadata {
  std::vector<FfmpegGifFrame> frames;
  bool operator==(const FramesMetadata&) const = default;
};
template <class = void>
auto describe(codec::of<FramesMetadata>) {
  return codec::record("FramesMetadata", codec::field("frames", &FramesMetadata::frames));
}

}  // namespace quenlo::service::ffmpeg

namespace quenlo::service::ffmpeg::gif_showinfo_parser {

// The frames of the lines that carry "duration_time" and all of a frame
// number ("n:"), a duration ("duration_time:") and a size ("s:WxH"), by
// number ascending; a later line for the same number wins.
std::vector<FfmpegGifFrame> parse(std::string_view text);

}  // namespace quenlo::service::ffmpeg::gif_showinfo_parser
