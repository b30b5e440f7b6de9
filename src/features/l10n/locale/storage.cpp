// One side's combined remote file: the signature is asked for with the
// stored ETag, and the file is fetched only when the signature changed.
#include <map>
#include <nlohmann/json.hpp>

#include "features/l10n/locale/locale.hpp"
#include "service/remote_config/remote_config.hpp"
#include "shell/app.hpp"

namespace quenlo::features::l10n {

namespace remote = service::remote_config;
using nlohmann::json;

// Whether the content entry exists decides how a failed fetch ends. With a stored copy the failure
// is reported as a fallback and the call succeeds, so the old texts stay in use; without one the
// error goes to the caller. Table errors go to the caller in both cases.
runtime::Task<Result<void>> refresh_remote_translations(LocaliserPtr localiser, Side side, std::string url,
                                                        std::string public_key_pem) {
  const shell::App& app = localiser->app();
  const auto& table = localiser->table();
  const SideKeys keys = side_keys(side);
  std::string content_key(keys.content);
  std::string signature_key(keys.signature);
  std::string etag_key(keys.etag);
  const std::string sig_url = url + ".signature";

  CO_TRY(bool has, co_await table.has(content_key));
  std::optional<std::string> etag;
  if (has) {
    // The ETag is sent only when there is stored content to keep. Sending it without the content
    // could bring a not-modified answer and leave this side with no texts.
    CO_TRY(etag, co_await table.get<std::string>(etag_key));
  }

  // Named: a defaulted argument is a temporary GCC 12 mishandles in a co_await.
  service::http::Options options;
  Result<remote::SignatureFetch> fetched = co_await remote::fetch_with_etag(sig_url, etag, options);
  if (!fetched) {
    if (!has) co_return std::unexpected(std::move(fetched).error());
    json extra = {{"signature_url", sig_url}};
    remote::report_refresh_fallback(app, keys.content, std::move(fetched).error(), std::move(extra));
    co_return Result<void>{};
  }
  auto* served = std::get_if<remote::FetchedSignature>(&*fetched);
  if (!served) {
    // Nothing stored to keep: the answer leaves this side without a copy.
    if (!has) co_return fail("l10n-translations-not-modified-without-copy sig_url=" + sig_url);
    co_return Result<void>{};
  }
  if (has) {
    CO_TRY(std::optional<std::string> stored_signature, co_await table.get<std::string>(signature_key));
    // An unchanged signature means the stored file is current, so the download is skipped. The new
    // ETag is still stored, so that the next request is compared with this answer.
    if (stored_signature && *stored_signature == served->signature) {
      CO_TRY_VOID(co_await table.set(etag_key, std::move(served->etag)));
      co_return Result<void>{};
    }
  }

  using Combined = std::map<std::string, std::string>;
  std::string signature = served->signature;
  Result<remote::VerifiedJson<Combined>> verified =
      co_await remote::fetch_verified_json<Combined>(std::move(signature), url, std::move(public_key_pem), options);
  if (!verified) {
    if (!has) co_return std::unexpected(std::move(verified).error());
    json extra = {{"config_url", url}};
    remote::report_refresh_fallback(app, keys.content, std::move(verified).error(), std::move(extra));
    co_return Result<void>{};
  }
  // The order matters when a write fails half way. The signature follows the content, so a new
  // signature is not stored for content that was not written; the ETag comes last, since a
  // not-modified answer ends the call before signatures are compared.
  CO_TRY_VOID(co_await table.set(content_key, std::move(verified->value)));
  CO_TRY_VOID(co_await table.set(signature_key, std::move(verified->signature)));
  CO_TRY_VOID(co_await table.set(etag_key, std::move(served->etag)));
  co_return Result<void>{};
}

}  // namespace quenlo::features::l10n
