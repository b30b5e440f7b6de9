#include "features/analytics/privacy.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "utils/lower_case.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::analytics::privacy {
namespace {

// RE2 has no look-behind and its \s and \b are ASCII only, so the patterns below
// spell those parts out:
// - \s is Unicode white space (as Python's `re` and Unicode-aware engines read it);
// - "\b" in front of a word character becomes "start of text, or a non-word
//   character" (Unicode letters, numbers and "_" are word characters), matched as
//   group 1 and kept; the path itself is group 2.
#define PATH_CHAR                                                                                     \
  R"([^\t-\r\x1c- \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})" \
  R"("'<>),;\]}])"
#define WORD_START R"((?:^|([^\p{L}\p{N}_])))"

const RE2& must_compile(const std::string& pattern) {
  auto* re = new RE2(pattern);  // shared by every thread until the process ends
  if (!re->ok()) {
    std::fprintf(stderr, "regex-must-compile\n");
    std::abort();
  }
  return *re;
}

// (?i)\bfile://[^\s"'<>),;\]}]+
const RE2& file_url_regex() {
  static const RE2& re = must_compile(WORD_START "((?i:file)://" PATH_CHAR "+)");
  return re;
}

// \b[A-Za-z]:[\\/][^\s"'<>),;\]}]+
const RE2& windows_path_regex() {
  static const RE2& re = must_compile(WORD_START R"(([A-Za-z]:[\\/])" PATH_CHAR "+)");
  return re;
}

// /(?:Users|home|...|usr)(?:/[^\s"'<>),;\]}]+)+
const RE2& unix_path_regex() {
  static const RE2& re = must_compile(
      "/(?:Users|home|private|var|tmp|Volumes|mnt|media|run|Documents|Downloads|Desktop|Applications|opt|etc|usr)"
      "(?:/" PATH_CHAR "+)+");
  return re;
}

const RE2& path_char_regex() {
  static const RE2& re = must_compile(PATH_CHAR);
  return re;
}

// A home directory stands alone or is followed by "/": "/home/ann" must not take
// the front of "/home/anne".
bool ends_at_component(std::string_view text, std::size_t end) {
  re2::StringPiece t(text.data(), text.size());
  return !path_char_regex().Match(t, end, t.size(), RE2::ANCHOR_START, nullptr, 0);
}

// Replaces every match of `re` (its group `group`) by its redaction. Returns false
// and leaves `out` alone when nothing matched, so that the caller need not copy.
bool replace_pass(std::string_view in, const RE2& re, int group, std::string& out,
                  bool (*accept)(std::string_view, std::size_t) = nullptr) {
  re2::StringPiece text(in.data(), in.size());
  re2::StringPiece m[3];
  std::size_t pos = 0, copied = 0;
  bool any = false;
  while (pos <= in.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, group + 1)) {
    const re2::StringPiece& part = m[group];
    const auto start = static_cast<std::size_t>(part.data() - text.data());
    const std::size_t end = start + part.size();
    if (accept && !accept(in, end)) {
      pos = static_cast<std::size_t>(m[0].data() - text.data()) + 1;
      continue;
    }
    if (!any) out.reserve(in.size());
    out.append(in.substr(copied, start - copied));
    out.append(redact_file_url(std::string_view(part.data(), part.size())));
    copied = end;
    pos = end;
    any = true;
  }
  if (any) out.append(in.substr(copied));
  return any;
}

// The home directories, longest first, as one pattern; null when there are none.
std::unique_ptr<RE2> home_regex(const std::vector<std::string>& homes) {
  std::vector<std::string> quoted;
  for (const std::string& h : homes) {
    if (h.empty()) continue;
    quoted.push_back(RE2::QuoteMeta(utils::utf8_lossy(h)));
  }
  if (quoted.empty()) return nullptr;
  std::sort(quoted.begin(), quoted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string pattern = "(?:";
  for (std::size_t i = 0; i < quoted.size(); ++i) pattern += (i ? "|" : "") + quoted[i];
  pattern += ")(?:/" PATH_CHAR "*)?";
  auto re = std::make_unique<RE2>(pattern);
  if (!re->ok()) return nullptr;
  return re;
}

const RE2* process_home_regex() {
  static const std::unique_ptr<RE2> re = home_regex(home_dirs(std::getenv("HOME")));
  return re.get();
}

std::string scrub(std::string_view text, const RE2* home) {
  std::string repaired;
  if (!utils::is_valid_utf8(text)) {
    repaired = utils::utf8_lossy(text);
    text = repaired;
  }
  // The home pass comes first: a home with a space in it would otherwise be cut
  // at the space by the fixed patterns and its rest would stay in the text.
  struct Pass {
    const RE2* re;
    int group;
    bool (*accept)(std::string_view, std::size_t);
  };
  const Pass passes[] = {
      {home, 0, &ends_at_component},
      {&file_url_regex(), 2, nullptr},
      {&windows_path_regex(), 2, nullptr},
      {&unix_path_regex(), 0, nullptr},
  };
  std::string current;
  bool copied = false;
  for (const Pass& p : passes) {
    if (!p.re) continue;
    std::string out;
    if (replace_pass(text, *p.re, p.group, out, p.accept)) {
      current = std::move(out);
      text = current;
      copied = true;
    }
  }
  if (copied) return current;
  return std::string(text);
}

bool trimmed_punctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  const bool punct = (u >= 0x21 && u <= 0x2f) || (u >= 0x3a && u <= 0x40) || (u >= 0x5b && u <= 0x60) ||
                     (u >= 0x7b && u <= 0x7e);
  return punct && c != '-' && c != '.' && c != '/' && c != '\\' && c != '_';
}

// The extension of the last component, "/" being the only separator.
std::optional<std::string_view> extension(std::string_view path) {
  std::optional<std::string_view> last;
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (!comp.empty() && comp != ".") last = comp;
    i = j + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  const std::size_t dot = last->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last->substr(dot + 1);
}

}  // namespace

std::string redact_file_url(std::string_view m) {
  if (m.starts_with("file://") || m.starts_with("FILE://")) m.remove_prefix(7);
  m = m.substr(0, m.find('?'));
  m = m.substr(0, m.find('#'));
  while (!m.empty() && trimmed_punctuation(m.front())) m.remove_prefix(1);
  while (!m.empty() && trimmed_punctuation(m.back())) m.remove_suffix(1);

  const auto ext = extension(m);
  if (!ext) return "file";
  const std::string lower = utils::lower_case(*ext);
  const bool plain = !lower.empty() && lower.size() <= 16 && std::all_of(lower.begin(), lower.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return plain ? "file." + lower : "file";
}

std::vector<std::string> home_dirs(const char* home_env) {
  std::vector<std::string> out;
  if (home_env) {
    std::string h = home_env;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // A home of "/" would swallow every absolute path; a relative one is no place.
    if (h.size() > 1 && h.front() == '/') out.push_back(std::move(h));
  }
  if (std::find(out.begin(), out.end(), "/root") == out.end()) out.emplace_back("/root");
  return out;
}

std::string scrub_paths(std::string_view text) { return scrub(text, process_home_regex()); }

std::string scrub_paths_with_homes(std::string_view text, const std::vector<std::string>& homes) {
  const auto re = home_regex(homes);
  return scrub(text, re.get());
}

}  // namespace quenlo::features::analytics::privacy
