/*
 * Builds the program's configuration from a TOML document and a base64 signing key. load picks the
 * two inputs, load_from parses the document, and map_raw_config decodes the key and joins both
 * into a QuenloConfig. Each step returns a Result, so the first failure ends the chain.
 */
#include "corvane/config/config.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "codec/base64.hpp"
#include "corvane/config/embedded.hpp"
#include "utils/strings.hpp"

namespace quenlo::corvane::config {

namespace {

#ifdef QUENLO_TEST_BUILD
// An unset or empty variable gives nullopt, which load takes as the sign to use the embedded
// document. A named file that cannot be read is an error, not a fallback.
Result<std::optional<std::string>> test_replacement_document() {
  const char* path = std::getenv("QUENLO_TEST_CONFIG");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file fails here too, because inserting a stream buffer that yields no characters sets
  // failbit.
  if (!in || !(text << in.rdbuf()))
    return fail(std::string("config-read-test-config-error path=") + path);
  return std::optional<std::string>(std::move(text).str());
}
#endif

}  // namespace

Result<models::QuenloConfig> load_from(std::string_view document, std::string_view signing_key_base64) {
  // The document is parsed before the key is looked at, so when both are bad the document's error
  // is reported.
  auto raw = TRY_CTX(parse_document(document), "config-read-invalid-app-config");
  return mappings::map_raw_config(std::move(raw), signing_key_base64);
}

Result<models::QuenloConfig> load() {
#ifdef QUENLO_TEST_BUILD
  auto replacement = TRY(test_replacement_document());
  std::string_view key = remote_configs_signing_public_key_base64();
  // The key is replaced independently of the document; an empty variable keeps the compiled-in
  // one.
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
  auto key = TRY_CTX(codec::base64_decode_strict(utils::trim_unicode_whitespace(signing_key_base64)),
                     "REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64 is not valid base64");
  // The verifier needs a key; an empty build setting is a build defect.
  if (key.empty())
    return fail(Error::msg("empty key").context("REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64 is not valid base64"));
  return models::QuenloConfig{std::move(raw), std::string(key.begin(), key.end())};
}

Result<models::QuenloConfig> map_raw_config(models::ConfigRaw raw) {
  return map_raw_config(std::move(raw), remote_configs_signing_public_key_base64());
}

}  // namespace quenlo::corvane::config::mappings
