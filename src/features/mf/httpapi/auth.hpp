#pragma once
// The bearer check in front of the automation API: the request must carry
// "Bearer <secret>" with the API secret as it is stored now.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/http_server/server.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mf::httpapi::auth {

// Reads the stored secret; asked once for each request that reaches the
// comparison.
using SecretReader = std::function<runtime::Task<Result<std::string>>()>;

// The user-settings service's read of the secret.
SecretReader stored_secret(shell::App& app);

// Why an Authorization value is refused before the secret is read, or
// nothing; `token` then holds the token. No header: "missing_authorization_header".
std::optional<std::string_view> refusal_reason(std::optional<std::string_view> authorization, std::string& token);

// The same bytes, judged from SHA-256 digests compared in constant time, so
// the time taken tells nothing about how much of the secret a guess got right.
bool tokens_match(std::string_view token, std::string_view secret);

// The route layer: refused requests get 401 (or 500 when the secret cannot be
// read) with the event for the tracker; the others go to `next` unchanged.
service::http_server::Handler require_bearer(shell::App& app, SecretReader secret,
                                             service::http_server::Handler next);

}  // namespace quenlo::features::mf::httpapi::auth
