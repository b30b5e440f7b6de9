/*
 * Reads the publishing documents through the codec and handles one part by hand: the manifest's
 * extension object, where a tagged code variant and an optional signature sit side by side. Two
 * reads of the same input take it apart, and the writer puts both parts back into one object.
 */
#include "features/ext/publishing/publishing.hpp"

namespace quenlo::features::ext::publishing {

namespace {

// The signature, read from the same object as the code part.
struct CodeSignaturePart {
  std::optional<std::string> codeSignature;
};
inline auto describe(codec::of<CodeSignaturePart>) {
  return codec::record("ImportManifestExtension", codec::optional("codeSignature", &CodeSignaturePart::codeSignature))
      .without_array_form();
}

}  // namespace

Result<PublishingRegistry> read_registry(std::string_view text) { return codec::read_json5<PublishingRegistry>(text); }

Result<ImportManifestExtension> read_manifest_extension(const codec::Input& in) {
  // Checked before either part is read, so an array is refused under the name of the whole type.
  if (in.kind() != codec::Kind::Object) return in.invalid_type("struct ImportManifestExtension");
  CodeSignaturePart signature = TRY(in.as<CodeSignaturePart>());
  ManifestCode code = TRY(in.as<ManifestCode>());
  return ImportManifestExtension{std::move(code), std::move(signature.codeSignature)};
}

void write_manifest_extension(codec::Writer& w, const ImportManifestExtension& extension) {
  w.begin_object();
  w.key("type");
  w.string(codec::tag_of(extension.code));
  if (const auto* url = std::get_if<manifest_code::Url>(&extension.code)) {
    w.key("code_url");
    w.string(url->code_url);
  } else {
    w.key("code");
    w.string(std::get<manifest_code::Code>(extension.code).code);
  }
  // A missing signature is written as null; the key itself is not left out.
  w.key("codeSignature");
  if (extension.codeSignature)
    w.string(*extension.codeSignature);
  else
    w.null();
  w.end_object();
}

Result<ImportManifest> read_manifest(std::string_view text) { return codec::read_json<ImportManifest>(text); }

}  // namespace quenlo::features::ext::publishing
