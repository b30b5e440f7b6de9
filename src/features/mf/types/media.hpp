#pragma once
// The media type, and how new files join the queue. Each JSON form is
// described once here and shared by every reader and writer.
#include <array>
#include <cstdint>
#include <string_view>

#include "codec/codec.hpp"

namespace quenlo::features::mf {

// ---------------------------------------------------------------- MediaType

enum class MediaType : std::uint8_t { Video = 0, Image = 1, Gif = 2, Pdf = 3 };

// Read only from a JSON string holding one of the four names.
template <class = void>
auto describe(codec::of<MediaType>) {
  return codec::enumeration<MediaType>("video", "image", "gif", "pdf").names_only("a media type name");
}

// The lower-case name used in JSON, keys and rules.
std::string_view media_type_name(MediaType type);

// Every media type, in the order every per-type loop runs.
inline constexpr std::array<MediaType, 4> kAllMediaTypes{MediaType::Video, MediaType::Image, MediaType::Gif,
                                                         MediaType::Pdf};

// ---------------------------------------------------------------- NewFilesMode

enum class NewFilesMode : std::uint8_t { JustAdd = 0, TriggerIfIdle = 1 };

template <class = void>
auto describe(codec::of<NewFilesMode>) {
  return codec::enumeration<NewFilesMode>("JUST_ADD", "TRIGGER_IF_IDLE").names_only("a new-files mode name");
}

}  // namespace quenlo::features::mf
