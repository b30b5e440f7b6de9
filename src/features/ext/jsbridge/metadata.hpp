#pragma once
// An extension's description of itself (the method extensionMetadata) and
// the rule for extension names.
#include <string_view>

#include "features/ext/jsbridge/extension.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"

namespace quenlo::features::ext::jsbridge::metadata {

Task<Result<models::Metadata>> get_metadata(std::shared_ptr<JsExtension> ext);

// Nothing when the name is valid, else "extension-name-invalid": after
// trimming Unicode white space, 1 to 214 bytes, and either one part or
// "@" scope "/" name, each part of a-z, 0-9 and inner "-".
Result<void> validate_extension_name(std::string_view name);

// The key text of a media type: "MediaType::Video" and so on.
std::string_view media_type_key(mf::MediaType type);

}  // namespace quenlo::features::ext::jsbridge::metadata
