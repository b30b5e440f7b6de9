#pragma once
// An installed extension as one row of the extensions table: what the module
// declares about itself, its code, its variables, and where it came from.
// Kept to the record and its JSON form: many modules include it.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/variable_specs.hpp"
#include "features/mf/types/media.hpp"

namespace quenlo::features::ext::storage {

enum class ExtensionKind : std::uint8_t { EmbeddedPredefined = 0, External = 1 };
template <class = void>
auto describe(codec::of<ExtensionKind>) {
  return codec::enumeration<ExtensionKind>("EmbeddedPredefined", "External").without_index();
}

// Where the code of an imported extension came from.
enum class ImportSource : std::uint8_t { LocalFile = 0, Url = 1 };
template <class = void>
auto describe(codec::of<ImportSource>) {
  return codec::enumeration<ImportSource>("local_file", "url").without_index();
}

// The media type as this record reads it: its lower-case name, or
// {"name": null}. Written as the plain name.
Result<mf::MediaType> read_supported_media_type(const codec::Input& in);
void write_supported_media_type(codec::Writer& w, const mf::MediaType& type);

struct Extension {
  ExtensionKind kind = ExtensionKind::EmbeddedPredefined;
  mf::MediaType supportedMediaType = mf::MediaType::Video;
  std::uint64_t version = 0;
  std::string name;
  std::string description;
  std::optional<std::string> url;
  std::optional<ImportSource> importSource;  // none for predefined extensions
  std::string codeJs;
  VariableSpecs variables;

  bool operator==(const Extension&) const = default;

  // A stored row: its JSON text, or a value already parsed.
  static Result<Extension> from_json(std::string_view text);
  static Result<Extension> from_json_value(const nlohmann::json& value);
  // Compact, keys in declaration order, absent values as null.
  std::string to_json() const;
};
template <class = void>
auto describe(codec::of<Extension>) {
  using E = Extension;
  return codec::record(
      "Extension", codec::field("kind", &E::kind),
      codec::field("supportedMediaType", &E::supportedMediaType)
          .with(read_supported_media_type, write_supported_media_type),
      codec::field("version", &E::version), codec::field("name", &E::name),
      codec::field("description", &E::description), codec::optional("url", &E::url),
      codec::optional("importSource", &E::importSource), codec::field("codeJs", &E::codeJs),
      codec::field("variables", &E::variables));
}

}  // namespace quenlo::features::ext::storage
