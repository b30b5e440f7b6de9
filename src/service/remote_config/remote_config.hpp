#pragma once
// Signed remote files: a file on the content host with a detached Ed25519
// signature beside it. The signature is fetched conditionally (its ETag), the
// file only when the signature changed, and accepted only when the signature
// verifies over the body exactly as received. What a refresh does with the
// results belongs to each user of these operations.
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/http/http.hpp"
#include "shell/fwd.hpp"

namespace quenlo::service::remote_config {

// The signature was served unchanged (304).
struct NotModified {
  bool operator==(const NotModified&) const = default;
};
// A new signature: the body trimmed (never empty) and the response's ETag as received.
struct FetchedSignature {
  std::string signature;
  std::string etag;
  bool operator==(const FetchedSignature&) const = default;
};
using SignatureFetch = std::variant<NotModified, FetchedSignature>;

// The signature passed through (for the caller to store) and the file's text.
struct VerifiedText {
  std::string signature;
  std::string text;
};
template <class T>
struct VerifiedJson {
  std::string signature;
  T value;
};

// The largest signature file and signed document accepted, whatever the
// options passed say: a signature is a line of Base64; the documents are
// manifests, texts and extension modules.
inline constexpr std::uint64_t kSignatureMaxBytes = std::uint64_t{64} << 10;
inline constexpr std::uint64_t kSignedDocumentMaxBytes = std::uint64_t{32} << 20;

// GET of a signature file, with If-None-Match when an ETag is given. Failures
// of the request are wrapped in "remote-config-fetch-signature url=<url>";
// then "remote-config-fetch-signature-utf8 url=<url>" and
// "remote-config-fetch-signature-empty url=<url>".
runtime::Task<Result<SignatureFetch>> fetch_with_etag(std::string url, std::optional<std::string> etag,
                                                      http::Options options = {});

// GET of a file and the check of its signature over the body as received.
// Failures: "remote-config-fetch-text url=<url>" (the GET),
// "remote-config-validate-text url=<url>" (the signature),
// "remote-config-text-utf8 url=<url>".
runtime::Task<Result<VerifiedText>> fetch_verified_text(std::string signature, std::string url,
                                                        std::string public_key_pem, http::Options options = {});

// Checks an Ed25519 signature (base64 text) of `message` under a PEM public
// key. "remote-config-signature-verify" when the check cannot run (the
// check's error attached), "remote-config-signature-invalid" when it does not match.
Result<void> verify_signature(std::string_view message, std::string_view signature, std::string_view public_key_pem);

// The payload of a fallback report: {"config_name", "fallback_to_stale_local_data": true}
// with `extra` applied as a JSON merge patch unless it is null.
nlohmann::json fallback_payload(std::string_view config_name, nlohmann::json extra);

// Reports a failed refresh whose stored copy stays in service, as the
// non-fatal error "remote-config-refresh-fallback-error" with the fallback
// payload. Returns at once.
void report_refresh_fallback(const shell::App& app, std::string_view config_name, Error error,
                             nlohmann::json extra) noexcept;

namespace detail {
enum class Form : std::uint8_t { Text, Json };
runtime::Task<Result<VerifiedText>> fetch_verified(std::string signature, std::string url,
                                                   std::string public_key_pem, http::Options options, Form form);
// The one place where a verified document is read into its type.
template <class T>
Result<T> parse_document(std::string_view text) {
  return codec::read_json<T>(text);
}
}  // namespace detail

// fetch_verified_text under the JSON names ("remote-config-fetch-json url=",
// "remote-config-validate-json url=", "remote-config-json-utf8 url="), then
// the text read as T ("remote-config-json-parse url=<url>").
template <class T>
runtime::Task<Result<VerifiedJson<T>>> fetch_verified_json(std::string signature, std::string url,
                                                           std::string public_key_pem, http::Options options = {}) {
  CO_TRY(VerifiedText fetched, co_await detail::fetch_verified(std::move(signature), url, std::move(public_key_pem),
                                                               std::move(options), detail::Form::Json));
  CO_TRY_CTX(T parsed, detail::parse_document<T>(fetched.text), "remote-config-json-parse url=" + url);
  co_return VerifiedJson<T>{std::move(fetched.signature), std::move(parsed)};
}

}  // namespace quenlo::service::remote_config
