#include "stacktrace_parser/parser.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "stacktrace_parser/utils.hpp"

namespace quenlo::stacktrace_parser {
namespace {

// White space as Python's `re` and Unicode-aware engines see it; RE2's \s is ASCII only.
#define WS R"([\t-\r\x1c- \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])"
// Unicode decimal digits; RE2's \d is ASCII only.
#define DIGIT R"(\p{Nd})"

// The frame pattern in verbose form, one piece per line; RE2 has no verbose mode.
constexpr const char* kFramePattern =
    "(?m)"
    "^"
    WS "*(?:" DIGIT "+:)?" WS "*"                            // frame number (missing for inline)
    "(?:"
    "(?P<addr_old>0x[a-f0-9]+)"                              // old style address prefix
    WS "-" WS
    ")?"
    R"((?P<symbol>[^\r\n\(]+))"                              // symbol name
    "(?:"
    WS R"(\((?P<addr_new>0x[a-f0-9]+)\))"                    // new style address in parens
    ")?"
    "(?:"
    R"(\r?\n)"
    WS "+at" WS                                              // padded "at" in new line
    R"((?P<path>[^\r\n]+?))"                                 // path to source file
    "(?::(?P<lineno>" DIGIT "+))?"                           // optional source line
    "(?::(?P<colno>" DIGIT "+))?"                            // optional source column
    ")?"
    "$";

#undef WS
#undef DIGIT

enum Group { kAddrOld = 1, kSymbol, kAddrNew, kPath, kLineno, kColno, kGroups };

std::optional<std::uint64_t> read_u64(re2::StringPiece digits) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Non-ASCII digits and values beyond 64 bits are taken as absent.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }

}  // namespace

const re2::RE2& parser_regex() {
  static const RE2& re = []() -> const RE2& {
    auto* compiled = new RE2(kFramePattern);  // shared until the process ends
    if (!compiled->ok()) {
      std::fprintf(stderr, "regex-must-compile %s\n", compiled->error().c_str());
      std::abort();
    }
    return *compiled;
  }();
  return re;
}

FrameIter::FrameIter(std::string_view text) : borrowed_(text) {
  if (!utils::is_valid_utf8(text)) owned_ = utils::to_valid_utf8(text);
}

std::optional<Frame> FrameIter::next() {
  const std::string_view all = text();
  if (pos_ > all.size()) return std::nullopt;
  re2::StringPiece t(all.data(), all.size());
  re2::StringPiece g[kGroups];
  if (!parser_regex().Match(t, pos_, t.size(), RE2::UNANCHORED, g, kGroups)) {
    pos_ = all.size() + 1;
    return std::nullopt;
  }
  // The pattern never matches empty text, so the search always moves on.
  pos_ = static_cast<std::size_t>(g[0].data() - t.data()) + g[0].size();

  Frame f;
  if (g[kPath].data()) {
    f.abs_path = std::string(view(g[kPath]));
    f.filename = std::string(utils::file_name(view(g[kPath])));
  }
  std::string stripped = utils::strip_hashes(view(g[kSymbol]));
  std::string decoded = utils::decode_escapes(stripped);
  if (decoded != stripped) f.symbol = std::move(stripped);
  f.function = std::move(decoded);

  const re2::StringPiece& addr = g[kAddrNew].data() ? g[kAddrNew] : g[kAddrOld];
  if (addr.data()) {
    if (auto a = parse_address(view(addr))) last_addr_ = *a;
  }
  f.instruction_addr = last_addr_;

  if (g[kLineno].data()) f.lineno = read_u64(g[kLineno]);
  if (g[kColno].data()) f.colno = read_u64(g[kColno]);
  return f;
}

}  // namespace quenlo::stacktrace_parser
