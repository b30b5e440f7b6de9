#pragma once
// The configuration document and the signing key that the build compiles in.
#include <string_view>

namespace quenlo::corvane::config {

// The TOML text of the configuration, as compiled in.
std::string_view embedded_document();

// The build constant REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64, untrimmed.
std::string_view remote_configs_signing_public_key_base64();

}  // namespace quenlo::corvane::config
