/*
 * Reads locale texts into language identifiers by splitting at "-" and testing each part by its
 * length and character class, then writes them back in canonical case. Normalising, listing
 * candidates and reading the environment all build on that one parser. The functions share no
 * state, and a text that does not parse is still kept as a locale, only without the case changes
 * and the shorter candidates.
 */
#include "features/l10n/langid.hpp"

#include <algorithm>
#include <cstdlib>

#include "utils/strings.hpp"

namespace quenlo::features::l10n {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Four letters are refused, as that length belongs to the script: "latn" alone is no language.
bool is_language(std::string_view s) {
  return ((s.size() >= 2 && s.size() <= 3) || (s.size() >= 5 && s.size() <= 8)) && all_of(s, is_alpha);
}
bool is_script(std::string_view s) { return s.size() == 4 && all_of(s, is_alpha); }
bool is_region(std::string_view s) {
  return (s.size() == 2 && all_of(s, is_alpha)) || (s.size() == 3 && all_of(s, is_digit));
}
// A four-character variant must start with a digit, which keeps it apart from a script: "1996" is
// a variant, "Latn" is not.
bool is_variant(std::string_view s) {
  if (!all_of(s, is_alnum)) return false;
  return (s.size() >= 5 && s.size() <= 8) || (s.size() == 4 && is_digit(s.front()));
}

std::string underscores_to_dashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

std::string LanguageIdentifier::to_string() const {
  std::string out = language;
  if (script) out += "-" + *script;
  if (region) out += "-" + *region;
  for (const auto& v : variants) out += "-" + v;
  return out;
}

std::optional<LanguageIdentifier> parse_language_identifier(std::string_view text) {
  // There is at least one part, even for empty text, so parts[0] exists. Empty parts are kept on
  // purpose: "en--US" gives "en", "" and "US", and the empty one fits no subtag, so the text is
  // refused.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('-', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  size_t i = 0;
  if (!is_language(parts[i])) return std::nullopt;
  LanguageIdentifier id;
  id.language = utils::ascii_lower(parts[i++]);
  // Script and region are optional but their order is fixed. Whatever is left must be a variant,
  // so "de-1996-DE" is refused at "DE".
  if (i < parts.size() && is_script(parts[i])) {
    std::string s = utils::ascii_lower(parts[i++]);
    s[0] = utils::ascii_upper(s.substr(0, 1))[0];
    id.script = std::move(s);
  }
  if (i < parts.size() && is_region(parts[i])) id.region = utils::ascii_upper(parts[i++]);
  for (; i < parts.size(); ++i) {
    if (!is_variant(parts[i])) return std::nullopt;
    id.variants.push_back(utils::ascii_lower(parts[i]));
  }
  // Sorting puts equal variants side by side for adjacent_find. They are already in lower case, so
  // a repeat that differs only in case is refused too.
  std::sort(id.variants.begin(), id.variants.end());
  if (std::adjacent_find(id.variants.begin(), id.variants.end()) != id.variants.end()) return std::nullopt;
  return id;
}

std::optional<std::string> normalise_locale(std::string_view text) {
  const std::string_view trimmed = utils::ascii_trim(text);
  if (trimmed.empty()) return std::nullopt;
  // "pt_br" becomes "pt-br" and then "pt-BR". A text that does not parse keeps its own case.
  std::string dashed = underscores_to_dashes(trimmed);
  if (auto id = parse_language_identifier(dashed)) return id->to_string();
  return dashed;
}

std::string normalise_locale_or_default(std::string_view text, std::string_view default_locale) {
  if (auto locale = normalise_locale(text)) return std::move(*locale);
  return std::string(default_locale);
}

std::vector<std::string> locale_candidates(std::string_view system) {
  std::vector<std::string> out;
  auto add = [&out](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  const std::string dashed = underscores_to_dashes(utils::ascii_trim(system));
  auto id = parse_language_identifier(dashed);
  if (!id) {
    if (auto normalised = normalise_locale(system)) add(std::move(*normalised));
    return out;
  }
  // The same identifier is stripped step by step, so each candidate lacks all that was dropped
  // before it: "zh_Hant_TW" gives "zh-Hant-TW", "zh-Hant" and "zh".
  add(id->to_string());
  if (!id->variants.empty()) {
    id->variants.clear();
    add(id->to_string());
  }
  if (id->region) {
    id->region.reset();
    add(id->to_string());
  }
  if (id->script) {
    id->script.reset();
    add(id->to_string());
  }
  return out;
}

std::optional<std::string> system_locale_from(const std::function<const char*(const char*)>& getenv) {
  std::string value;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = getenv(name);
    if (!raw) continue;
    std::string_view text(raw);
    // "de:en" counts as "de". An empty first entry, as in ":en", leaves the text empty and the
    // search goes on to the next variable.
    if (std::string_view(name) == "LANGUAGE") text = text.substr(0, text.find(':'));
    if (!text.empty()) {
      value = text;
      break;
    }
  }
  // Both cuts come before the comparison, so "C.UTF-8" counts as "C". "de_DE.UTF-8@euro" loses
  // "@euro", then ".UTF-8", and ends as "de-DE".
  value = value.substr(0, value.find('@'));
  value = value.substr(0, value.find('.'));
  if (value == "C" || value == "POSIX") return std::nullopt;
  return normalise_locale(value);
}

std::optional<std::string> system_locale() {
  return system_locale_from([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

}  // namespace quenlo::features::l10n
