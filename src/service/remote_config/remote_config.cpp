/*
 * Fetches a detached signature, then a document that must verify under it before its text is
 * handed out. A caller first runs fetch_with_etag, which answers NotModified or a trimmed
 * signature with its ETag; with a new signature it goes on to fetch_verified, directly or through
 * a wrapper. No state is kept here, so storing signature, ETag and text is up to the caller. Each
 * failure carries a message naming its step, and the URL where one is at hand. The last two
 * functions build and send the report for a refresh that failed while older data stays in use.
 */
#include "service/remote_config/remote_config.hpp"

#include <nlohmann/json.hpp>

#include "security/ed25519.hpp"
#include "shell/app.hpp"
#include "utils/strings.hpp"

namespace quenlo::service::remote_config {
namespace {

// Visible ASCII, spaces and tabs: what a header value may hold to be read as text.
bool is_visible_ascii(std::string_view value) {
  // DEL (0x7f) and each byte of a non-ASCII character are refused; an empty value passes.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Hands the bytes back unchanged when they are valid UTF-8; otherwise the error describes the bad
// sequence under `message`.
Result<std::string> utf8_text(std::string bytes, std::string_view message) {
  if (auto bad = utils::utf8_error(bytes)) return fail(Error::msg(bad->describe()).context(std::string(message)));
  return bytes;
}

// The request part of the signature fetch, under its own messages.
Result<SignatureFetch> read_signature_response(Result<http::Response> got, const std::string& url) {
  http::Response sent = TRY_CTX(std::move(got), "simple-get-bytes-if-none-match get url=" + url);
  const long status = sent.status;
  // A broken body must not hide the status: a 404 whose body failed to arrive is still reported as
  // a 404. The body error is returned further down, once status and tag have passed.
  if (sent.body_error) ignore_error(*sent.body_error, "told only after the status and the tag");
  if (status == 304) return NotModified{};
  if (status != 200) {
    const std::string message = "simple-get-bytes-if-none-match response-error url=" + url;
    // Only 4xx and 5xx carry a status error in the chain; another status, such as 204, fails with
    // the plain message.
    if (status >= 400 && status <= 599) return fail(http::status_error(status).context(message));
    return fail(message);
  }
  // The tag is what makes the next fetch conditional, so a signature without one is refused.
  if (!sent.etag) return fail("simple-get-bytes-if-none-match-etag-missing url=" + url);
  if (!is_visible_ascii(*sent.etag)) return fail("simple-get-bytes-if-none-match-etag-invalid url=" + url);
  if (sent.body_error)
    return fail(std::move(*sent.body_error).context("simple-get-bytes-if-none-match bytes url=" + url));
  return FetchedSignature{.signature = std::move(sent.body), .etag = std::move(*sent.etag)};
}

}  // namespace

runtime::Task<Result<SignatureFetch>> fetch_with_etag(std::string url, std::optional<std::string> etag,
                                                      http::Options options) {
  // Overrides the caller's limit: 64 << 10 is 65,536 bytes.
  options.max_body_bytes = kSignatureMaxBytes;
  http::Request request;
  request.url = url;
  if (etag) request.headers.push_back(http::Header{.name = "If-None-Match", .value = std::move(*etag)});
  Result<http::Response> sent = co_await http::send(std::move(request), std::move(options));

  CO_TRY_CTX(SignatureFetch read, read_signature_response(std::move(sent), url),
             "remote-config-fetch-signature url=" + url);
  auto* fetched = std::get_if<FetchedSignature>(&read);
  if (fetched == nullptr) co_return std::move(read);

  // The text is moved out for the check and the trimmed form put back below; `fetched` points into
  // `read`, so the ETag stays in place meanwhile.
  CO_TRY(std::string text, utf8_text(std::move(fetched->signature), "remote-config-fetch-signature-utf8 url=" + url));
  const std::string_view trimmed = utils::trim_unicode_whitespace(text);
  if (trimmed.empty()) co_return std::unexpected(Error::msg("remote-config-fetch-signature-empty url=" + url));
  // `trimmed` is a view into `text`, so it is copied out before `text` goes away.
  fetched->signature = std::string(trimmed);
  co_return std::move(read);
}

Result<void> verify_signature(std::string_view message, std::string_view signature, std::string_view public_key_pem) {
  // Two different failures: the macro returns when the check could not run, while false means it
  // ran and the signature did not match.
  const bool verified =
      TRY_CTX(security::verify_ed25519_signature(message, signature, security::PublicKeySource::pem(public_key_pem)),
              "remote-config-signature-verify");
  if (!verified) return fail("remote-config-signature-invalid");
  return {};
}

namespace detail {

// Shared by the text and JSON fetches; `form` changes only the error names. The order is fixed:
// signature first, then UTF-8, so unverified bytes are never returned or judged as text.
runtime::Task<Result<VerifiedText>> fetch_verified(std::string signature, std::string url,
                                                   std::string public_key_pem, http::Options options, Form form) {
  const bool json = form == Form::Json;
  options.max_body_bytes = kSignedDocumentMaxBytes;
  CO_TRY_CTX(std::string body, co_await http::get_text(url, std::move(options)),
             (json ? "remote-config-fetch-json url=" : "remote-config-fetch-text url=") + url);
  // Over the body exactly as received: no decoding, trimming or line-ending change first.
  CO_TRY_VOID_CTX(verify_signature(body, signature, public_key_pem),
                  (json ? "remote-config-validate-json url=" : "remote-config-validate-text url=") + url);
  CO_TRY(std::string text,
         utf8_text(std::move(body), (json ? "remote-config-json-utf8 url=" : "remote-config-text-utf8 url=") + url));
  co_return VerifiedText{.signature = std::move(signature), .text = std::move(text)};
}

}  // namespace detail

runtime::Task<Result<VerifiedText>> fetch_verified_text(std::string signature, std::string url,
                                                        std::string public_key_pem, http::Options options) {
  co_return co_await detail::fetch_verified(std::move(signature), std::move(url), std::move(public_key_pem),
                                            std::move(options), detail::Form::Text);
}

nlohmann::json fallback_payload(std::string_view config_name, nlohmann::json extra) {
  nlohmann::json payload = {{"config_name", config_name}, {"fallback_to_stale_local_data", true}};
  // A merge patch adds or replaces members and removes those given as null: {"attempt": 2} adds
  // one member, {"config_name": null} drops the name. A null patch would replace the whole
  // payload, hence the test.
  if (!extra.is_null()) payload.merge_patch(extra);
  return payload;
}

void report_refresh_fallback(const shell::App& app, std::string_view config_name, Error error,
                             nlohmann::json extra) noexcept {
  // The function is noexcept, so an exception from building or sending the report would end the
  // process; it is dropped instead.
  try {
    nlohmann::json payload = fallback_payload(config_name, std::move(extra));
    app.report_error("remote-config-refresh-fallback-error", error, &payload);
  } catch (...) {
  }
}

}  // namespace quenlo::service::remote_config
