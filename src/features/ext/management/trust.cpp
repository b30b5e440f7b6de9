/*
 * Decides whether imported code is trusted, from the publisher's signature over the code and a
 * registry that is itself signed. check_code_trust first settles the cases that have nothing to
 * check, then fetch_registry gets the registry's signature and the text it covers, and judge looks
 * the key up in the parsed lists. An outcome says how the code stands, while an error means that
 * the question could not be decided.
 */
#include "features/ext/management/trust.hpp"

#include <utility>

#include "security/ed25519.hpp"
#include "service/remote_config/remote_config.hpp"

namespace quenlo::features::ext::management::trust {

namespace {

namespace remote = service::remote_config;

runtime::Task<Result<publishing::PublishingRegistry>> fetch_registry(RegistrySource source) {
  // The request is unconditional, so an answer of "not modified" brings no signature to go on with
  // and is turned into an error below.
  std::optional<std::string> no_etag;
  // The url and options are copied because source is used again for the registry's text and gives
  // its own options away there.
  std::string signature_url = source.signature_url;
  service::http::Options signature_options = source.options;
  CO_TRY_CTX(remote::SignatureFetch fetched,
             co_await remote::fetch_with_etag(std::move(signature_url), std::move(no_etag), std::move(signature_options)),
             "ext-publishing-fetch-registry-signature");
  auto* signature = std::get_if<remote::FetchedSignature>(&fetched);
  if (signature == nullptr) co_return fail("ext-publishing-fetch-registry-signature-not-modified");
  CO_TRY_CTX(remote::VerifiedText verified,
             co_await remote::fetch_verified_text(std::move(signature->signature), std::move(source.registry_url),
                                                  std::move(source.public_key_pem), std::move(source.options)),
             "ext-publishing-fetch-registry");
  co_return with_context(publishing::read_registry(verified.text), "ext-publishing-parse-registry-json5");
}

// Compares texts only and relies on the caller to have verified code_signature under this
// publisher's key. Trusted publishers are searched first, so a key that is on both lists gives
// TrustedPublisher and no entry's name is imposed.
TrustOutcome judge(const publishing::PublishingRegistry& registry, const publishing::Publisher& publisher,
                   const std::string& code_signature) {
  for (const publishing::Publisher& trusted : registry.trustedPublishers)
    if (trusted.publicKey == publisher.publicKey) return outcome::TrustedPublisher{};
  // Key and signature must both match: other code by the same publisher has another signature and
  // ends as NotInRegistry.
  for (const publishing::TrustedExtensionRegistryEntry& entry : registry.trustedExtensions)
    if (entry.publisher.publicKey == publisher.publicKey && entry.extension.codeSignature == code_signature)
      return outcome::TrustedEntry{entry.extension.name};
  return outcome::NotVerified{NotVerifiedReason::NotInRegistry};
}

}  // namespace

runtime::Task<Result<TrustOutcome>> check_code_trust(std::string code, std::optional<publishing::Publisher> publisher,
                                                     std::optional<std::string> code_signature,
                                                     RegistrySource source) {
  if (!publisher) co_return outcome::NotVerified{NotVerifiedReason::NoPublisher};
  if (!code_signature) co_return outcome::NotVerified{NotVerifiedReason::NoCodeSignature};
  CO_TRY(publishing::PublishingRegistry registry, co_await fetch_registry(std::move(source)));
  const security::PublicKeySource key = security::PublicKeySource::pem_base64(publisher->publicKey);
  // A check that cannot be carried out ends the call as an error; a check that says no is the
  // BadSignature outcome.
  CO_TRY_CTX(const bool verified, security::verify_ed25519_signature(code, *code_signature, key),
             "ext-publishing-validate-extension-signature");
  if (!verified) co_return outcome::NotVerified{NotVerifiedReason::BadSignature};
  co_return judge(registry, *publisher, *code_signature);
}

}  // namespace quenlo::features::ext::management::trust
