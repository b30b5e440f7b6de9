#pragma once
// Loading the configuration: the embedded document read into `ConfigRaw`,
// then mapped with the signing key into `QuenloConfig`.
#include <string_view>

#include "corvane/config/models.hpp"
#include "error/error.hpp"

namespace quenlo::corvane::config {

// Reads a configuration document by the model's rules. The error is the
// reader's own message (with its position where it has one), no context.
Result<models::ConfigRaw> parse_document(std::string_view toml_text);

// Parses `document` (failure under "config-read-invalid-app-config") and maps
// it with the given base64 signing key.
Result<models::QuenloConfig> load_from(std::string_view document, std::string_view signing_key_base64);

// The configuration from the compiled-in document and key. A test build reads
// a replacement document from the file named by QUENLO_TEST_CONFIG and a
// replacement key from QUENLO_TEST_REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64
// when they are set.
Result<models::QuenloConfig> load();

}  // namespace quenlo::corvane::config

namespace quenlo::corvane::config::mappings {

// Moves the sections into the configuration and decodes the key: trimmed,
// standard alphabet, padding required. The decoded bytes are kept as they
// are (the PEM text). Failure under
// "REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64 is not valid base64".
Result<models::QuenloConfig> map_raw_config(models::ConfigRaw raw, std::string_view signing_key_base64);
// The same with the compiled-in key.
Result<models::QuenloConfig> map_raw_config(models::ConfigRaw raw);

}  // namespace quenlo::corvane::config::mappings
