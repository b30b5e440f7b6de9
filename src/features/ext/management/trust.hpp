#pragma once
// Whether imported code is trusted: its detached Ed25519 signature under the
// publisher's key, and the signed publishing registry's list of trusted
// publishers and extensions. Nothing is kept: the registry and its signature
// are fetched anew, without an ETag, for every decision that needs them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "error/error.hpp"
#include "features/ext/publishing/publishing.hpp"
#include "runtime/task.hpp"
#include "service/http/http.hpp"

namespace quenlo::features::ext::management::trust {

enum class NotVerifiedReason : std::uint8_t { NoPublisher, NoCodeSignature, BadSignature, NotInRegistry };

namespace outcome {
// The code's signature verifies and the registry trusts its publisher's key.
struct TrustedPublisher {
  bool operator==(const TrustedPublisher&) const = default;
};
// The code's signature verifies and a registry entry vouches for this very
// code; the extension must then bear the entry's name.
struct TrustedEntry {
  std::string extension_name;
  bool operator==(const TrustedEntry&) const = default;
};
struct NotVerified {
  NotVerifiedReason reason = NotVerifiedReason::NoPublisher;
  bool operator==(const NotVerified&) const = default;
};
}  // namespace outcome
using TrustOutcome = std::variant<outcome::TrustedPublisher, outcome::TrustedEntry, outcome::NotVerified>;

// Where the registry is and the content host's key that signs it.
struct RegistrySource {
  std::string registry_url;
  std::string signature_url;
  std::string public_key_pem;
  service::http::Options options;
};

// Without a publisher or a code signature nothing is fetched. Otherwise the
// registry comes first, then the code's signature is checked: a host that
// cannot be reached fails even badly signed code. Keys and signatures are
// compared as texts.
runtime::Task<Result<TrustOutcome>> check_code_trust(std::string code, std::optional<publishing::Publisher> publisher,
                                                     std::optional<std::string> code_signature,
                                                     RegistrySource source);

}  // namespace quenlo::features::ext::management::trust
