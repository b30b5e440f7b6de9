#include "stacktrace_parser/utils.hpp"

#include <re2/re2.h>

#include <cstdlib>
#include <cstdio>

namespace quenlo::stacktrace_parser::utils {
namespace {

const RE2& compiled(const char* pattern) {
  // Leaked on purpose: shared by every thread until the process ends.
  auto* re = new RE2(pattern);
  if (!re->ok()) {
    std::fprintf(stderr, "regex-must-compile %s\n", re->error().c_str());
    std::abort();
  }
  return *re;
}

// "^(.*)::h[a-f0-9]{16}$" over the whole symbol.
const RE2& hash_regex() {
  static const RE2& re = compiled(R"((.*)::h[a-f0-9]{16})");
  return re;
}

// "\b(\[[a-f0-9]{16}\])". The "[" is not a word character, so the boundary means
// "a word character comes before". RE2 has no look-behind and an ASCII-only \b:
// the word character is matched (as Unicode letters, numbers and "_") and kept.
const RE2& bracket_hash_regex() {
  static const RE2& re = compiled(R"(([\p{L}\p{N}_])\[[a-f0-9]{16}\])");
  return re;
}

const RE2& escape_regex() {
  static const RE2& re = compiled(R"(\$(SP|BP|RF|LT|GT|LP|RP|C|u7e|u20|u27|u5b|u5d|u7b|u7d|u3b|u2b|u22)\$)");
  return re;
}

char escape_char(std::string_view code) {
  struct Code {
    std::string_view code;
    char c;
  };
  static constexpr Code codes[] = {
      {"SP", '@'},  {"BP", '*'},  {"RF", '&'},  {"LT", '<'},  {"GT", '>'},  {"LP", '('},
      {"RP", ')'},  {"C", ','},   {"u7e", '~'}, {"u20", ' '}, {"u27", '\''}, {"u5b", '['},
      {"u5d", ']'}, {"u7b", '{'}, {"u7d", '}'}, {"u3b", ';'}, {"u2b", '+'}, {"u22", '"'},
  };
  for (const Code& c : codes)
    if (c.code == code) return c.c;
  return '?';  // unreachable: the pattern only admits the codes above
}

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` = bytes of the
// maximal invalid prefix to replace.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return 0;
    bad = k + 1;
  }
  return n;
}

}  // namespace

std::string strip_hashes(std::string_view symbol) {
  std::string out(symbol);
  re2::StringPiece head;
  if (RE2::FullMatch(out, hash_regex(), &head)) out = std::string(head);
  RE2::GlobalReplace(&out, bracket_hash_regex(), R"(\1)");
  return out;
}

std::string decode_escapes(std::string_view symbol) {
  std::string out;
  re2::StringPiece text(symbol.data(), symbol.size());
  re2::StringPiece m[2];
  std::size_t pos = 0;
  while (pos < symbol.size() && escape_regex().Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
    out.append(symbol.substr(pos, start - pos));
    out.push_back(escape_char(std::string_view(m[1].data(), m[1].size())));
    pos = start + m[0].size();
  }
  out.append(symbol.substr(pos));
  return out;
}

std::string_view file_name(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t bad;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_seq(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t bad;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_seq(text, i, bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quenlo::stacktrace_parser::utils
