#pragma once
// The documents of the publishing scheme: the registry of trusted publishers
// and extensions (JSON5, signed on the content host), the import manifest that
// describes one extension to import (JSON), and the issue kinds a user may
// let pass on an import.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/storage_publishers/entry.hpp"

namespace quenlo::features::ext::publishing {

using storage_publishers::Publisher;

// ---------------------------------------------------------------- registry

struct TrustedExtensionRegistryItem {
  std::string name;           // the extension the entry vouches for
  std::string codeSignature;  // of the exact code it vouches for
  bool operator==(const TrustedExtensionRegistryItem&) const = default;
};
template <class = void>
auto describe(codec::of<TrustedExtensionRegistryItem>) {
  using I = TrustedExtensionRegistryItem;
  return codec::record("TrustedExtensionRegistryItem", codec::field("name", &I::name),
                       codec::field("codeSignature", &I::codeSignature))
      .without_array_form();
}

struct TrustedExtensionRegistryEntry {
  std::string entryId;
  Publisher publisher;
  TrustedExtensionRegistryItem extension;
  bool operator==(const TrustedExtensionRegistryEntry&) const = default;
};
template <class = void>
auto describe(codec::of<TrustedExtensionRegistryEntry>) {
  using E = TrustedExtensionRegistryEntry;
  return codec::record("TrustedExtensionRegistryEntry", codec::field("entryId", &E::entryId),
                       codec::field("publisher", &E::publisher), codec::field("extension", &E::extension))
      .without_array_form();
}

struct PublishingRegistry {
  std::vector<Publisher> trustedPublishers;
  std::vector<TrustedExtensionRegistryEntry> trustedExtensions;
  bool operator==(const PublishingRegistry&) const = default;
};
template <class = void>
auto describe(codec::of<PublishingRegistry>) {
  using R = PublishingRegistry;
  return codec::record("PublishingRegistry", codec::field("trustedPublishers", &R::trustedPublishers),
                       codec::field("trustedExtensions", &R::trustedExtensions))
      .without_array_form();
}

// A JSON5 text: comments, trailing commas, bare keys and single quotes allowed.
Result<PublishingRegistry> read_registry(std::string_view text);

// ---------------------------------------------------------------- import manifest

namespace manifest_code {
// The code is downloaded from this address.
struct Url {
  std::string code_url;
  bool operator==(const Url&) const = default;
};
template <class = void>
auto describe(codec::of<Url>) { return codec::record("Url", codec::field("code_url", &Url::code_url)); }
// The code is the text itself.
struct Code {
  std::string code;
  bool operator==(const Code&) const = default;
};
template <class = void>
auto describe(codec::of<Code>) { return codec::record("Code", codec::field("code", &Code::code)); }
}  // namespace manifest_code

using ManifestCode = std::variant<manifest_code::Url, manifest_code::Code>;
namespace manifest_code {
template <class = void>
auto describe(codec::of<ManifestCode>) {
  return codec::tagged("type", "ManifestCode", codec::variant<Url>("url"), codec::variant<Code>("code"));
}
}  // namespace manifest_code

// One object: the tagged code part and, beside it, the code's signature.
struct ImportManifestExtension {
  ManifestCode code;
  std::optional<std::string> codeSignature;
  bool operator==(const ImportManifestExtension&) const = default;
};
Result<ImportManifestExtension> read_manifest_extension(const codec::Input& in);
void write_manifest_extension(codec::Writer& w, const ImportManifestExtension& extension);
template <class = void>
auto describe(codec::of<ImportManifestExtension>) {
  return codec::custom<ImportManifestExtension>(read_manifest_extension, write_manifest_extension);
}

struct ImportManifest {
  std::optional<Publisher> publisher;  // none: the manifest names no publisher
  ImportManifestExtension extension;
  bool operator==(const ImportManifest&) const = default;
};
template <class = void>
auto describe(codec::of<ImportManifest>) {
  using M = ImportManifest;
  return codec::record("ImportManifest", codec::optional("publisher", &M::publisher),
                       codec::field("extension", &M::extension));
}

// A strict JSON text (not JSON5): an object, or the array of its two values.
Result<ImportManifest> read_manifest(std::string_view text);

// ---------------------------------------------------------------- issue kinds

// What a user accepted on an earlier try of the same import.
enum class ImportIssueKind : std::uint8_t {
  ValidationFailure = 0,
  SignatureFailure = 1,
  Conflict = 2,
  ValidationWarning = 3,
  CommandWarning = 4,
};
template <class = void>
auto describe(codec::of<ImportIssueKind>) {
  return codec::enumeration<ImportIssueKind>("validation_failure", "signature_failure", "conflict",
                                             "validation_warning", "command_warning")
      .without_index();
}

}  // namespace quenlo::features::ext::publishing
