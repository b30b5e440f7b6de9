/*
 * Completes a configured policy for one page and fills the page's nonce placeholders. serve_page
 * handles scripts and then styles: it swaps placeholders for fresh numbers, adds the same numbers
 * and the matching hashes to the directive, and finally has policy_text join the directives. Page
 * and policy must go out together, since the nonces in one are valid only with the other.
 */
#include "shell/context/policy.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quenlo::shell::context {
namespace {

// Compares whole space-separated tokens, so a source that merely contains the wanted text does not
// count.
bool has_source(std::string_view sources, std::string_view wanted) {
  while (!sources.empty()) {
    const auto space = sources.find(' ');
    if (sources.substr(0, space) == wanted) return true;
    // After the last token npos + 1 would wrap to 0, and the loop would remove nothing and never
    // end.
    if (space == std::string_view::npos) break;
    sources.remove_prefix(space + 1);
  }
  return false;
}

void add_source(std::string& sources, std::string_view source) {
  if (!sources.empty()) sources += ' ';
  sources += source;
}

// Replaces each occurrence of `placeholder` with a nonce of its own, in page
// order; the nonces drawn, or nothing when the random source failed.
std::optional<std::vector<std::uint64_t>> replace_placeholders(std::string& html, std::string_view placeholder,
                                                                const utils::random::RandomFill& random) {
  std::vector<std::uint64_t> nonces;
  std::size_t at = 0;
  while ((at = html.find(placeholder, at)) != std::string::npos) {
    unsigned char bytes[8];
    // On failure html may already be partly replaced; serve_page then drops it and returns the
    // error.
    if (!random(bytes)) return std::nullopt;
    std::uint64_t nonce = 0;
    std::memcpy(&nonce, bytes, sizeof nonce);
    const std::string text = std::to_string(nonce);
    html.replace(at, placeholder.size(), text);
    // The search resumes behind the inserted number, so a replaced spot is not scanned again.
    at += text.size();
    nonces.push_back(nonce);
  }
  return nonces;
}

}  // namespace

bool getrandom_fill(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    // An interrupted call is repeated; this test must precede the next one, which treats other
    // negative results and zero as failure. Short reads just advance done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Result<ServedPage> serve_page(const ContentSecurityPolicy& configured, std::span<const CspHashSource> hashes,
                              std::string html, const utils::random::RandomFill& random) {
  ContentSecurityPolicy policy = configured;
  const struct {
    std::string_view directive;
    std::string_view placeholder;
    CspHashSource::Kind kind;
  } completed[] = {{"script-src", kScriptNoncePlaceholder, CspHashSource::Kind::Script},
                   {"style-src", kStyleNoncePlaceholder, CspHashSource::Kind::Style}};
  for (const auto& c : completed) {
    const auto nonces = replace_placeholders(html, c.placeholder, random);
    if (!nonces) return fail("page-nonce-random-failed");
    bool any_hash = false;
    for (const auto& h : hashes) any_hash |= h.kind == c.kind;
    // With nothing to add, the directive stays as configured. Creating it here would stop
    // default-src from applying to that kind of content.
    if (nonces->empty() && !any_hash) continue;
    std::string& sources = policy[std::string(c.directive)];
    if (!has_source(sources, "'self'")) add_source(sources, "'self'");
    for (const std::uint64_t nonce : *nonces) add_source(sources, "'nonce-" + std::to_string(nonce) + "'");
    for (const auto& h : hashes)
      if (h.kind == c.kind) add_source(sources, h.text);
  }
  return ServedPage{std::move(html), policy_text(policy)};
}

std::string policy_text(const ContentSecurityPolicy& policy) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    // A directive without sources is written as its bare name, with no trailing space.
    if (!sources.empty()) out += ' ' + sources;
  }
  return out;
}

}  // namespace quenlo::shell::context
