// One fetch of the manifest: the primary source, then the fallback, each
// tried `fetch_attempts` times in a row; the first attempt that does not fail
// ends the fetch.
#include <array>
#include <variant>

#include "corvane/config/models.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "service/remote_config/remote_config.hpp"
#include "shell/app.hpp"

namespace quenlo::features::remote_config_manifest::storage {
namespace {

namespace remote = service::remote_config;

// One place to fetch from: a signature URL with its manifest URL, and the ETag to send with the
// signature request, if there is one.
struct Source {
  std::string sig_url;
  std::string manifest_url;
  std::optional<std::string> etag;
};

// The signature was served with 304.
struct NotModified {};
// The served signature is the stored one: only its ETag is new.
struct Unchanged {
  std::string etag;
};
// A manifest that passed verification and parsing, with the signature and ETag to be stored beside
// it.
struct NewManifest {
  RemoteConfigManifest manifest;
  std::string signature;
  std::string etag;
};
using Outcome = std::variant<NotModified, Unchanged, NewManifest>;

// Runs one attempt from the cheapest check to the dearest: signature request, comparison with the
// stored signature, manifest download with verification, then parsing. An error at any stage ends
// the attempt, and nothing is stored here, so the caller can simply try again.
runtime::Task<Result<Outcome>> attempt(Source source, std::optional<std::string> stored_signature, bool readable,
                                       std::string public_key_pem) {
  service::http::Options options;
  CO_TRY(remote::SignatureFetch fetched, co_await remote::fetch_with_etag(source.sig_url, source.etag, options));
  auto* served = std::get_if<remote::FetchedSignature>(&fetched);
  if (!served) {
    // Without a stored copy a 304 leaves nothing to serve from: a failed attempt.
    if (!readable) co_return fail("remote-config-manifest-not-modified-without-copy sig_url=" + source.sig_url);
    co_return NotModified{};
  }
  // An equal signature means the stored manifest is still current, so the larger download is
  // skipped even though the server did not answer 304.
  if (stored_signature && *stored_signature == served->signature) co_return Unchanged{std::move(served->etag)};

  std::string signature = served->signature;
  CO_TRY(remote::VerifiedText verified, co_await remote::fetch_verified_text(std::move(signature), source.manifest_url,
                                                                            std::move(public_key_pem), options));
  // Parsing comes after verification, so text that fails the signature check never reaches the
  // JSON5 reader.
  CO_TRY_CTX(RemoteConfigManifest manifest, read_manifest_json5(verified.text), "remote-config-manifest-json5-parse");
  co_return NewManifest{std::move(manifest), std::move(verified.signature), std::move(served->etag)};
}

}  // namespace

// Returns true only when a new manifest was stored; false means the stored state stands or no
// attempt was made.
runtime::Task<Result<bool>> Storage::fetch_and_store(QuenloConfigPtr config) const {
  const auto& settings = config->remote_config_manifest;
  Result<RemoteConfigManifest> current = co_await get();
  ignore_error(current, "only whether a readable manifest is stored counts");
  const bool readable = current.has_value();
  std::optional<std::string> stored_etag;
  std::optional<std::string> stored_signature;
  // Without a readable manifest both values stay empty: no ETag is sent and no signature can
  // match, which forces a full download. Using them anyway could end in "unchanged" with nothing
  // usable stored.
  if (readable) {
    std::string etag_key(kSignatureEtagKey);
    CO_TRY(stored_etag, co_await table_.get<std::string>(etag_key));
    std::string signature_key(kSignatureKey);
    CO_TRY(stored_signature, co_await table_.get<std::string>(signature_key));
  }

  // Only the primary request carries the stored ETag. The fallback is asked without one, yet can
  // still end as Unchanged through the signature comparison.
  const std::array<Source, 2> sources{
      Source{settings.manifest_signature_url, settings.manifest_url, stored_etag},
      Source{settings.manifest_fallback_signature_url, settings.manifest_fallback_url, std::nullopt},
  };
  std::optional<Error> last_error;
  for (const Source& source : sources) {
    // The count restarts for each source: with fetch_attempts at 3, the primary gets attempts 1 to
    // 3, then the fallback 1 to 3, six at most. Zero skips both loops.
    for (std::uint64_t n = 1; n <= settings.fetch_attempts; ++n) {
      Result<Outcome> outcome =
          co_await attempt(source, stored_signature, readable, config->remote_configs_signing_public_key);
      if (!outcome) {
        const nlohmann::json payload = {{"attempt", n},
                                        {"fetch_attempts", settings.fetch_attempts},
                                        {"sig_url", source.sig_url},
                                        {"manifest_url", source.manifest_url}};
        // Each failed attempt is reported on its own, before its error is moved into last_error,
        // which keeps just the latest.
        app_->report_error("remote-config-manifest-fetch-error", outcome.error(), &payload);
        last_error = std::move(outcome).error();
        continue;
      }
      if (std::holds_alternative<NotModified>(*outcome)) co_return false;
      if (auto* unchanged = std::get_if<Unchanged>(&*outcome)) {
        std::string key(kSignatureEtagKey);
        // A failed table write leaves the function at once; it is not retried and does not lead on
        // to the fallback.
        CO_TRY_VOID(co_await table_.set(key, std::move(unchanged->etag)));
        co_return false;
      }
      auto& fresh = std::get<NewManifest>(*outcome);
      // The ETag is written last on purpose. If a write fails midway, the old ETag remains, so the
      // next fetch is not answered 304 for a manifest that was never fully stored.
      std::string manifest_key(kManifestKey);
      CO_TRY_VOID(co_await table_.set(manifest_key, std::move(fresh.manifest)));
      std::string signature_key(kSignatureKey);
      CO_TRY_VOID(co_await table_.set(signature_key, std::move(fresh.signature)));
      std::string etag_key(kSignatureEtagKey);
      CO_TRY_VOID(co_await table_.set(etag_key, std::move(fresh.etag)));
      co_return true;
    }
  }

  if (!last_error) co_return false;  // no attempt was made
  // With a readable copy in the table, failure of both sources is reported but returned as false,
  // since the program can go on with that copy.
  if (readable) {
    remote::report_refresh_fallback(
        *app_, "remote_config_manifest", std::move(*last_error),
        {{"manifest_url", settings.manifest_url}, {"manifest_fallback_url", settings.manifest_fallback_url}});
    co_return false;
  }
  // With no copy to fall back on, the caller gets the error of the last attempt, which is the
  // fallback's.
  co_return std::unexpected(std::move(*last_error));
}

}  // namespace quenlo::features::remote_config_manifest::storage
