#include "features/mf/media.hpp"


namespace quenlo::features::mf {

namespace {
// The names as an enumeration of the codec, read only from strings.
enum class Name : std::uint8_t { Video, Image, Gif, Pdf };
auto describe(codec::of<Name>) { return codec::enumeration<Name>("video", "image", "gif", "pdf"); }
}  // namespace

std::string_view media_type_name(MediaType type) { return kMediaTypeNames.at(static_cast<std::size_t>(type)); }

Result<MediaType> read_media_type(const codec::Input& in) {
  // Only the name: no index and no one-member map, unlike other enumerations.
  if (in.kind() != codec::Kind::String) return in.invalid_type("a media type name");
  const Name name = TRY(in.as<Name>());
  return static_cast<MediaType>(name);
}

void write_media_type(codec::Writer& w, const MediaType& type) { w.string(media_type_name(type)); }

}  // namespace quenlo::features::mf
