#pragma once
// The policy a served page goes out with: the configured directives,
// completed with the script hashes and a fresh nonce for each placeholder of
// the page.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "shell/context/settings.hpp"
#include "utils/random.hpp"

namespace quenlo::shell::context {

// A hash source of the policy: "'sha256-<Base64>'".
struct CspHashSource {
  enum class Kind : std::uint8_t { Script, Style };
  Kind kind = Kind::Script;
  std::string_view text;
  bool operator==(const CspHashSource&) const = default;
};

// What pages carry where the shell puts a nonce of its own.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUENLO_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUENLO_SCRIPT_NONCE__";

struct ServedPage {
  std::string html;    // the placeholders replaced
  std::string policy;  // the "Content-Security-Policy" value
};

// The system's random source (getrandom); false when it fails.
bool getrandom_fill(std::span<unsigned char> out);

// Every placeholder of `html` gets a nonce of its own, 8 random bytes read as
// one unsigned number in decimal; "script-src" and "style-src" get "'self'",
// their nonces in page order and their kind's hashes in list order. Fails
// with "page-nonce-random-failed" when the random source fails: a page is
// never served with a nonce that is not fresh.
Result<ServedPage> serve_page(const ContentSecurityPolicy& configured, std::span<const CspHashSource> hashes,
                              std::string html, const utils::random::RandomFill& random = getrandom_fill);

// "name sources; name sources…" in the map's order.
std::string policy_text(const ContentSecurityPolicy& policy);

}  // namespace quenlo::shell::context
