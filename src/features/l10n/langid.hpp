#pragma once
// Unicode language identifiers (language, script, region, variants) in their
// canonical case, and the locale texts built from them. No alias mapping: a
// text either reads as written or does not read at all.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::features::l10n {

struct LanguageIdentifier {
  std::string language;  // 2-3 or 5-8 letters, lower case ("und" included)
  std::optional<std::string> script;  // 4 letters, title case
  std::optional<std::string> region;  // 2 letters upper case, or 3 digits
  std::vector<std::string> variants;  // lower case, sorted
  // The parts joined by "-".
  std::string to_string() const;
  bool operator==(const LanguageIdentifier&) const = default;
};

// Subtags separated by "-"; nothing when any subtag is out of place.
std::optional<LanguageIdentifier> parse_language_identifier(std::string_view text);

// Trimmed; none when empty. "_" becomes "-"; a text that reads as an
// identifier gives its canonical form, any other the trimmed text.
std::optional<std::string> normalise_locale(std::string_view text);
std::string normalise_locale_or_default(std::string_view text, std::string_view default_locale);

// The texts tried for a system locale, most specific first, without repeats:
// the full identifier, then without variants, without region, without script.
std::vector<std::string> locale_candidates(std::string_view system);

// The system's locale: the first non-empty of LANGUAGE (its first entry),
// LC_ALL, LC_MESSAGES and LANG, without ".codeset" and "@modifier",
// normalised; none for "C", "POSIX" or nothing at all.
std::optional<std::string> system_locale();
// The same over another environment (tests).
std::optional<std::string> system_locale_from(const std::function<const char*(const char*)>& getenv);

}  // namespace quenlo::features::l10n
