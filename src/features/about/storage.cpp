/*
 * Keeps a signed markdown text in a key-value table and renews it from two URLs, one for the text
 * and one for its signature. A refresh makes the cheap checks first: it asks for the signature
 * with the stored etag, then compares it with the stored signature. The text is downloaded and
 * verified only when these show something new or no text is readable. A failed download is an
 * error without a readable text; otherwise it is reported and the older copy stays.
 */
#include "features/about/storage.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "corvane/config/models.hpp"
#include "service/remote_config/remote_config.hpp"
#include "shell/app.hpp"

namespace quenlo::features::about::storage {

namespace remote = service::remote_config;

// Copies the template piece by piece and does not scan inserted text again. For "a/{platform}/b"
// the placeholder is found at 2, "a/" and "linux-x64" are appended, the search goes on from 12,
// and the tail makes "a/linux-x64/b".
std::string platform_url(std::string_view url_template) {
  constexpr std::string_view placeholder = "{platform}";
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = url_template.find(placeholder, from);
    if (at == std::string_view::npos) break;
    out.append(url_template.substr(from, at - from)).append(kPlatformKey);
    from = at + placeholder.size();
  }
  out.append(url_template.substr(from));
  return out;
}

// Only the address of the app is kept, so the app has to outlive this store and its copies.
Storage::Storage(const shell::App& app, service::kv_store::KvStore table,
                 remote_config_manifest::storage::Storage manifest, std::string licences_url_template,
                 std::string signature_url_template, std::string public_key_pem)
    : app_(&app),
      table_(std::move(table)),
      manifest_(std::move(manifest)),
      licences_url_template_(std::move(licences_url_template)),
      signature_url_template_(std::move(signature_url_template)),
      public_key_pem_(std::move(public_key_pem)) {}

Result<Storage> Storage::create(const shell::App& app, const service::kv_store::KvDatabase& db,
                                std::string_view table_name, remote_config_manifest::storage::Storage manifest,
                                const corvane::config::models::QuenloConfig& config) {
  service::kv_store::KvStore table = TRY_CTX(db.table(table_name), "about-store-init");
  return Storage(app, std::move(table), std::move(manifest), config.about.licences_url_template,
                 config.about.licences_signature_url_template, config.remote_configs_signing_public_key);
}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

runtime::Task<Result<void>> Storage::init_table() const {
  CO_TRY_VOID_CTX(co_await table_.init_table(), "about-store-init-table");
  co_return Result<void>{};
}

// Sets the table up before reading, so a caller need not do it first.
runtime::Task<Result<std::string>> Storage::get_licences_markdown() const {
  CO_TRY_VOID(co_await init_table());
  std::string key(kLicencesMarkdownKey);
  CO_TRY(std::optional<std::string> text, co_await table_.get<std::string>(key));
  if (!text) co_return fail("about-store-get-licences-markdown-error: key=" + key);
  co_return std::move(*text);
}

// Does not set the table up itself; in a refresh, reading the text has done so by then.
runtime::Task<Result<void>> Storage::set_licences_markdown_signature_etag(std::string etag) const {
  std::string key(kLicencesSignatureEtagKey);
  co_return co_await table_.set(key, std::move(etag));
}

// The store is taken by value, so the coroutine owns its copy for as long as it is suspended.
runtime::Task<Result<bool>> Storage::refresh_licences_markdown(Storage store) {
  const std::string document_url = platform_url(store.licences_url_template_);
  const std::string signature_url = platform_url(store.signature_url_template_);

  Result<std::string> stored_text = co_await store.get_licences_markdown();
  ignore_error(stored_text, "only whether a text is stored counts here");
  // A table that cannot be set up or read counts as having no text, just like a missing key.
  const bool readable = stored_text.has_value();
  std::optional<std::string> etag;
  // The etag goes out only when there is a text to keep. Sent without one, it could bring the
  // answer that nothing changed, and there would still be no text to show.
  if (readable) {
    std::string key(kLicencesSignatureEtagKey);
    CO_TRY(etag, co_await store.table_.get<std::string>(key));
  }

  // Named: a default argument built inside the co_await would be destroyed twice (GCC 12).
  service::http::Options options;
  Result<remote::SignatureFetch> fetched = co_await remote::fetch_with_etag(signature_url, etag, options);
  if (!fetched) {
    if (!readable) co_return std::unexpected(std::move(fetched).error());
    nlohmann::json extra = {{"signature_url", signature_url}};
    remote::report_refresh_fallback(*store.app_, kConfigName, std::move(fetched).error(), std::move(extra));
    co_return false;
  }
  auto* served = std::get_if<remote::FetchedSignature>(&*fetched);
  if (!served) co_return false;

  if (readable) {
    std::string key(kLicencesSignatureKey);
    CO_TRY(std::optional<std::string> stored, co_await store.table_.get<std::string>(key));
    // The same signature under a new etag means the same text: only the etag is renewed, and the
    // download is saved.
    if (stored && *stored == served->signature) {
      CO_TRY_VOID(co_await store.set_licences_markdown_signature_etag(std::move(served->etag)));
      co_return false;
    }
  }

  std::string signature = served->signature;
  std::string public_key = store.public_key_pem_;
  Result<remote::VerifiedText> verified =
      co_await remote::fetch_verified_text(std::move(signature), document_url, std::move(public_key), options);
  if (!verified) {
    if (!readable) co_return std::unexpected(std::move(verified).error());
    nlohmann::json extra = {{"config_url", document_url}};
    remote::report_refresh_fallback(*store.app_, kConfigName, std::move(verified).error(), std::move(extra));
    co_return false;
  }

  std::string markdown_key(kLicencesMarkdownKey);
  // The etag is written last. If a write fails before it, the next refresh still asks with the
  // older etag and can fetch again; a new etag beside an old text would hide the missing update.
  CO_TRY_VOID(co_await store.table_.set(markdown_key, std::move(verified->text)));
  std::string signature_key(kLicencesSignatureKey);
  CO_TRY_VOID(co_await store.table_.set(signature_key, std::move(verified->signature)));
  CO_TRY_VOID(co_await store.set_licences_markdown_signature_etag(std::move(served->etag)));
  co_return true;
}

runtime::Task<Result<remote_config_manifest::AboutRemoteConfig>> Storage::get_remote_config() const {
  co_return co_await manifest_.get_about_config();
}

}  // namespace quenlo::features::about::storage
