/*
 * Lets a request through to the next handler when its Authorization header carries the stored API
 * secret, and answers 401 or 500 otherwise. The header alone is judged first, then the secret is
 * awaited, then digests are compared, so a malformed header costs no read of the store. The layer
 * is built once and shared by the requests, while the secret is read again for each one that
 * passes the header check.
 */
#include "features/mf/httpapi/auth.hpp"

#include <openssl/crypto.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "features/usersettings/service.hpp"
#include "features/webserver/common.hpp"
#include "security/digest.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mf::httpapi::auth {
namespace {

namespace http = service::http_server;

// Passes tab and 0x20 to 0x7E; an "é" in UTF-8 (0xC3 0xA9) fails, and an empty text passes.
bool visible_ascii_or_tab(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0x09 && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

bool is_bearer(std::string_view scheme) {
  constexpr std::string_view kBearer = "bearer";
  if (scheme.size() != kBearer.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBearer[i]) return false;
  }
  return true;
}

// The precise reason goes to the error report alone; the client reads the same message for a bad
// header and for a wrong token.
http::Response unauthorized(const shell::App& app, std::string_view reason) {
  nlohmann::json payload = nlohmann::json::object();
  payload["reason"] = std::string(reason);
  app.report_error("httpapi-bearer-auth-unauthorized", Error::msg(std::string(reason)), &payload);
  http::Response r = webserver::common::error_response(401, "Invalid bearer token");
  r.set_header("WWW-Authenticate", "Bearer");
  return r;
}

struct Layer {
  shell::App* app;
  SecretReader secret;
  http::Handler next;
};

// Takes the layer by value: the coroutine's frame then keeps it alive across the waits, whatever
// happens to the handler that started it.
runtime::Task<http::Response> check(std::shared_ptr<const Layer> layer, http::Request request) {
  std::string token;
  if (const auto reason = refusal_reason(request.header("authorization"), token)) co_return unauthorized(*layer->app, *reason);
  Result<std::string> secret = co_await layer->secret();
  if (!secret) {
    const nlohmann::json payload = nlohmann::json::object();
    layer->app->report_error("httpapi-bearer-auth-secret-load-error", secret.error(), &payload);
    co_return webserver::common::error_response(500, "Failed to verify bearer token");
  }
  if (!tokens_match(token, *secret)) co_return unauthorized(*layer->app, "token_mismatch");
  co_return co_await layer->next(std::move(request));
}

runtime::Task<Result<std::string>> read_stored_secret(shell::App* app) {
  const auto service = usersettings::service::Service::try_managed(*app);
  if (!service) co_return fail("store-get-embedded-webserver-api-secret");
  co_return co_await service->get_embedded_webserver_api_secret();
}

}  // namespace

SecretReader stored_secret(shell::App& app) {
  return [app = &app] { return read_stored_secret(app); };
}

std::optional<std::string_view> refusal_reason(std::optional<std::string_view> authorization, std::string& token) {
  if (!authorization) return "missing_authorization_header";
  const std::string_view value = *authorization;
  if (!visible_ascii_or_tab(value)) return "authorization_header_not_utf8";
  const auto space = value.find(' ');
  // "Bearer abc" splits at 6 into the scheme and "abc"; "Bearer" with no space is an unsupported
  // scheme, "Bearer " an empty token, and further spaces stay part of the token.
  if (space == std::string_view::npos || !is_bearer(value.substr(0, space))) return "unsupported_authorization_scheme";
  token = std::string(value.substr(space + 1));
  if (token.empty()) return "empty_bearer_token";
  return std::nullopt;
}

bool tokens_match(std::string_view token, std::string_view secret) {
  // An empty secret matches nothing (an empty token never gets this far).
  if (secret.empty()) return false;
  const std::string a = security::sha256_hex(token);
  const std::string b = security::sha256_hex(secret);
  // Both digests are 64 hex characters whatever the input lengths, so a.size() bounds both reads.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

http::Handler require_bearer(shell::App& app, SecretReader secret, http::Handler next) {
  auto layer = std::make_shared<const Layer>(Layer{&app, std::move(secret), std::move(next)});
  return [layer](http::Request request) { return check(layer, std::move(request)); };
}

}  // namespace quenlo::features::mf::httpapi::auth
