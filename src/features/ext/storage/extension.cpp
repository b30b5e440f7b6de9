/*
 * Turns the Extension record into JSON and back through the codec description declared with the
 * struct. The media type has its own reader, which accepts more forms than its writer produces.
 */
#include "features/ext/storage/extension.hpp"

#include <nlohmann/json.hpp>

namespace quenlo::features::ext::storage {

namespace {
// The media-type names as an enumeration that also takes {"name": null}.
enum class MediaTypeName : std::uint8_t { Video, Image, Gif, Pdf };
auto describe(codec::of<MediaTypeName>) {
  return codec::enumeration<MediaTypeName>("video", "image", "gif", "pdf").without_index();
}
}  // namespace

Result<mf::MediaType> read_supported_media_type(const codec::Input& in) {
  const MediaTypeName name = TRY(in.as<MediaTypeName>());
  // The cast keeps only the number, so Video, Image, Gif, Pdf must stand in the same order as in
  // mf::MediaType.
  return static_cast<mf::MediaType>(name);
}

void write_supported_media_type(codec::Writer& w, const mf::MediaType& type) { codec::write(w, type); }

Result<Extension> Extension::from_json(std::string_view text) { return codec::read_json<Extension>(text); }

Result<Extension> Extension::from_json_value(const nlohmann::json& value) { return codec::read_value<Extension>(value); }

std::string Extension::to_json() const { return codec::to_json_text(*this); }

}  // namespace quenlo::features::ext::storage
