#include "corvane/config/config.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "codec/base64.hpp"
#include "corvane/config/embedded.hpp"

namespace quenlo::corvane::config {

namespace {

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

#ifdef QUENLO_TEST_BUILD
Result<std::optional<std::string>> test_replacement_document() {
  const char* path = std::getenv("QUENLO_TEST_CONFIG");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf()))
    return fail(std::string("config-read-test-config-error path=") + path);
  return std::optional<std::string>(std::move(text).str());
}
#endif

}  // namespace

Result<models::QuenloConfig> load_from(std::string_view document, std::string_view signing_key_base64) {
  auto raw = TRY_CTX(parse_document(document), "config-read-invalid-app-config");
  return mappings::map_raw_config(std::move(raw), signing_key_base64);
}

Result<models::QuenloConfig> load() {
#ifdef QUENLO_TEST_BUILD
  auto replacement = TRY(test_replacement_document());
  std::string_view key = remote_configs_signing_public_key_base64();
  if (const char* k = std::getenv("QUENLO_TEST_REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64"); k && *k) key = k;
  if (replacement) return load_from(*replacement, key);
  return load_from(embedded_document(), key);
#else
  return load_from(embedded_document(), remote_configs_signing_public_key_base64());
#endif
}

}  // namespace quenlo::corvane::config

namespace quenlo::corvane::config::mappings {

Result<models::QuenloConfig> map_raw_config(models::ConfigRaw raw, std::string_view signing_key_base64) {
  auto key = TRY_CTX(codec::base64_decode_strict(trim_ascii_space(signing_key_base64)),
                     "REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64 is not valid base64");
  // The verifier needs a key; an empty build setting is a build defect.
  if (key.empty())
    return fail(Error::msg("empty key").context("REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64 is not valid base64"));
  return models::QuenloConfig{
      .deeplinks = std::move(raw.deeplinks),
      .l10n = std::move(raw.l10n),
      .analytics = std::move(raw.analytics),
      .about = std::move(raw.about),
      .remote_config_manifest = std::move(raw.remote_config_manifest),
      .logging = std::move(raw.logging),
      .app_windows = std::move(raw.app_windows),
      .menu = std::move(raw.menu),
      .database = std::move(raw.database),
      .store = std::move(raw.store),
      .dependencies = std::move(raw.dependencies),
      .cli_extensions = std::move(raw.cli_extensions),
      .media_presets = std::move(raw.media_presets),
      .js = std::move(raw.js),
      .remote_configs_signing_public_key = std::string(key.begin(), key.end()),
  };
}

Result<models::QuenloConfig> map_raw_config(models::ConfigRaw raw) {
  return map_raw_config(std::move(raw), remote_configs_signing_public_key_base64());
}

}  // namespace quenlo::corvane::config::mappings
