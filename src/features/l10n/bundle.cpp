/*
 * Turns parsed FTL entries into an immutable bundle and formats its messages. build_bundle()
 * refuses a text with syntax errors or repeated ids, so the formatter can rely on what the reader
 * guarantees. A format call walks patterns and expressions recursively, with its arguments,
 * errors, open patterns and limits held in one Scope of its own. A reference that fails becomes a
 * placeholder and an error and the walk goes on; a limit is thrown and ends the call.
 */
#include "features/l10n/bundle.hpp"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "features/l10n/ftl.hpp"
#include "features/l10n/langid.hpp"
#include "shell/app.hpp"

namespace quenlo::features::l10n {
namespace {

// Unicode's first strong isolate and its closing mark: they keep the direction of an inserted text
// from reordering the text around it.
constexpr std::string_view kFsi = "\u2068";
constexpr std::string_view kPdi = "\u2069";

// Placeables one format call may expand, as in the reference formatter: a
// few hundred bytes of references to references would otherwise expand to
// megabytes.
constexpr int kMaxPlaceables = 100;
// Expressions resolving inside one another. The placeable limit bounds the
// patterns on the way down but not selectors of selectors, nested as deep as
// the reader allows, in each of them; the reference formatter runs out of
// stack there, which ends its format call like a limit.
constexpr int kMaxDepth = 2 * ftl::kMaxNesting;

// A limit met: it ends the whole format call, whose message then falls back
// to "{???}" with the error, as the reference formatter's does. Thrown and
// caught inside the formatter only.
struct LimitReached : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What an expression resolves to.
struct Value {
  // None marks a reference that failed: select() then takes the default variant, and to_string()
  // prints the name in braces.
  enum class Kind { String, Number, None } kind = Kind::String;
  std::string text;  // String: the text; None: what the placeholder names
  double number = 0;
  int min_fraction = 0;
};

// A name of "$count" is shown as "{$count}" in the finished text.
Value none(std::string name) { return Value{Value::Kind::None, std::move(name), 0, 0}; }

// Messages and terms live in separate maps, so "brand" and "-brand" can both exist. Nothing
// changes after construction.
class FtlBundle final : public Bundle {
 public:
  FtlBundle(std::string tag, std::vector<ftl::Entry> messages, std::vector<ftl::Entry> terms)
      : locale_(icu::Locale::forLanguageTag(tag, status_)) {
    // A tag ICU cannot take falls back to the root locale; the status is cleared first because ICU
    // calls do nothing when handed a failed one.
    if (U_FAILURE(status_)) {
      status_ = U_ZERO_ERROR;
      locale_ = icu::Locale::getRoot();
    }
    // If no rules can be made, plural_category() answers "other" throughout.
    plural_.reset(icu::PluralRules::forLocale(locale_, UPLURAL_TYPE_CARDINAL, status_));
    for (auto& m : messages) messages_.emplace(m.id, std::move(m));
    for (auto& t : terms) terms_.emplace(t.id, std::move(t));
  }

  // Gives nothing for an unknown id or a message with attributes alone; otherwise there is a text,
  // with whatever errors were met.
  std::optional<Formatted> format(std::string_view id, const FluentArgs& args) const override {
    auto it = messages_.find(std::string(id));
    if (it == messages_.end() || !it->second.value) return std::nullopt;
    Scope scope{&args, {}, {}, 0, 0};
    Formatted out;
    try {
      out.text = pattern(scope, *it->second.value).text;
    } catch (const LimitReached& e) {
      // Errors gathered before the limit are kept, and the limit's own comes last.
      scope.errors.emplace_back(e.what());
      out.text = "{???}";
    }
    out.errors = std::move(scope.errors);
    return out;
  }

 private:
  struct Scope {
    const FluentArgs* args;  // null inside a term: its variables are unknown, quietly
    std::vector<std::string> errors;
    // Patterns now open, known by address; the entries stay in place while the bundle lives.
    std::unordered_set<const ftl::Pattern*> resolving;
    int placeables;  // expanded so far
    int depth;  // expressions being resolved
  };

  Value pattern(Scope& scope, const ftl::Pattern& p) const {
    if (scope.resolving.contains(&p)) {
      scope.errors.emplace_back("Cyclic reference");
      return none("???");
    }
    scope.resolving.insert(&p);
    // "Hello { $name }" has two elements and gets the marks; "{ $name }" alone has one and gets
    // none.
    const bool isolate = p.elements.size() > 1;
    std::string out;
    for (const auto& e : p.elements) {
      if (!e.placeable) {
        out += e.text;
        continue;
      }
      // The count covers the whole call and never goes down: the 100th placeable is expanded, the
      // 101st throws.
      if (++scope.placeables > kMaxPlaceables)
        throw LimitReached(fmt::format("Too many placeables expanded: {}, max allowed is {}", scope.placeables,
                                       kMaxPlaceables));
      const std::string part = to_string(expression(scope, *e.placeable));
      if (isolate) out += kFsi;
      out += part;
      if (isolate) out += kPdi;
    }
    // Closing the pattern lets the same message be used twice side by side; only use within itself
    // is a cycle. After a throw the whole scope is dropped, so nothing needs closing.
    scope.resolving.erase(&p);
    // The result is a String even when the pattern is a lone number, so a selector that refers to
    // a term with the value "{ 5 }" does not match the variant [5].
    return Value{Value::Kind::String, std::move(out), 0, 0};
  }

  Value expression(Scope& scope, const ftl::Expression& e) const {
    // The destructor takes the level back on each way out, including a throw.
    struct Level {
      int& depth;
      explicit Level(int& d) : depth(++d) {}
      ~Level() { --depth; }
    } level(scope.depth);
    if (scope.depth > kMaxDepth)
      throw LimitReached(fmt::format("Too many nested expressions: {}, max allowed is {}", scope.depth, kMaxDepth));
    using Kind = ftl::Expression::Kind;
    switch (e.kind) {
      case Kind::String:
        return Value{Value::Kind::String, e.text, 0, 0};
      case Kind::Number:
        return Value{Value::Kind::Number, {}, e.number.value, e.number.precision};
      case Kind::Variable:
        return variable(scope, e.text);
      case Kind::Message:
        return message(scope, e);
      case Kind::Term:
        return term(scope, e);
      case Kind::Select:
        return select(scope, e);
    }
    return none("???");
  }

  // The first argument with the name wins. A numeric argument carries no minimum of fraction
  // digits, unlike a literal.
  Value variable(Scope& scope, const std::string& name) const {
    if (scope.args) {
      for (const auto& a : *scope.args) {
        if (a.name != name) continue;
        if (const auto* s = std::get_if<std::string>(&a.value)) return Value{Value::Kind::String, *s, 0, 0};
        return Value{Value::Kind::Number, {}, std::get<double>(a.value), 0};
      }
      scope.errors.push_back("Unknown variable: $" + name);
    }
    return none("$" + name);
  }

  Value message(Scope& scope, const ftl::Expression& e) const {
    auto it = messages_.find(e.text);
    if (it == messages_.end()) {
      scope.errors.push_back("Unknown message: " + e.text);
      return none(e.text);
    }
    if (e.attribute) {
      auto attr = it->second.attributes.find(*e.attribute);
      if (attr == it->second.attributes.end()) {
        scope.errors.push_back("Unknown attribute: " + *e.attribute);
        return none(e.text + "." + *e.attribute);
      }
      return pattern(scope, attr->second);
    }
    // A message may consist of attributes alone; a plain reference to it has nothing to show.
    if (!it->second.value) {
      scope.errors.push_back("No value.");
      return none(e.text);
    }
    return pattern(scope, *it->second.value);
  }

  Value term(Scope& scope, const ftl::Expression& e) const {
    const std::string name = "-" + e.text;
    auto it = terms_.find(e.text);
    if (it == terms_.end()) {
      scope.errors.push_back("Unknown term: " + name);
      return none(name);
    }
    // A term does not see the caller's arguments, nor do messages it refers to. They are put back
    // before returning, since the rest of the caller's pattern still needs them.
    const FluentArgs* outer = scope.args;
    scope.args = nullptr;
    Value out;
    if (e.attribute) {
      auto attr = it->second.attributes.find(*e.attribute);
      if (attr == it->second.attributes.end()) {
        scope.errors.push_back("Unknown attribute: " + *e.attribute);
        out = none(name + "." + *e.attribute);
      } else {
        out = pattern(scope, attr->second);
      }
    } else {
      // The reader refuses a term without a value, so this dereference holds.
      out = pattern(scope, *it->second.value);
    }
    scope.args = outer;
    return out;
  }

  // The first match in source order wins, so with [1] before [one] the number 1 takes [1]. The
  // reader's demand for exactly one default means the second loop finds a variant when the first
  // does not.
  Value select(Scope& scope, const ftl::Expression& e) const {
    const Value selector = expression(scope, *e.inner);
    if (selector.kind != Value::Kind::None) {
      for (const auto& v : e.variants) {
        if (matches(selector, v)) return pattern(scope, v.value);
      }
    }
    for (const auto& v : e.variants) {
      if (v.is_default) return pattern(scope, v.value);
    }
    return none("???");
  }

  // The text "1" does not match the numeric key [1]. A number is compared by value with a numeric
  // key and by plural category with a named one.
  bool matches(const Value& selector, const ftl::Variant& v) const {
    if (selector.kind == Value::Kind::String) return !v.numeric && v.key == selector.text;
    if (v.numeric) return v.number.value == selector.number;
    return plural_category(selector) == v.key;
  }

  // Shows at least min_fraction digits and at most 3, or min_fraction when that is larger: with 0,
  // 2.34567 becomes 2.346; with 2, the number 5 becomes 5.00 in English.
  icu::number::LocalizedNumberFormatter formatter(int min_fraction) const {
    return icu::number::NumberFormatter::withLocale(locale_)
        .precision(icu::number::Precision::minMaxFraction(min_fraction, std::max(min_fraction, 3)))
        .roundingMode(UNUM_ROUND_HALFUP);
  }

  std::string plural_category(const Value& n) const {
    if (!plural_) return "other";
    UErrorCode status = U_ZERO_ERROR;
    // The category is chosen from the formatted number because visible digits count: in English 1
    // is "one" but 1.0 is "other".
    const icu::number::FormattedNumber formatted = formatter(n.min_fraction).formatDouble(n.number, status);
    if (U_FAILURE(status)) return "other";
    const icu::UnicodeString category = plural_->select(formatted, status);
    if (U_FAILURE(status)) return "other";
    std::string out;
    category.toUTF8String(out);
    return out;
  }

  std::string to_string(const Value& v) const {
    switch (v.kind) {
      case Value::Kind::String:
        return v.text;
      case Value::Kind::None:
        return "{" + v.text + "}";
      case Value::Kind::Number: {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString text = formatter(v.min_fraction).formatDouble(v.number, status).toString(status);
        // Should ICU fail, the plain number is shown rather than nothing.
        if (U_FAILURE(status)) return fmt::format("{}", v.number);
        std::string out;
        text.toUTF8String(out);
        return out;
      }
    }
    return {};
  }

  // Must stay declared before locale_, whose initialiser passes it to ICU by reference.
  UErrorCode status_ = U_ZERO_ERROR;
  icu::Locale locale_;
  std::unique_ptr<icu::PluralRules> plural_;
  std::unordered_map<std::string, ftl::Entry> messages_;
  std::unordered_map<std::string, ftl::Entry> terms_;
};

}  // namespace

Result<std::shared_ptr<const Bundle>> build_bundle(std::string_view locale, std::string_view ftl_text,
                                                   std::string_view default_locale) {
  ftl::Resource resource = ftl::parse(ftl_text);
  if (!resource.errors.empty())
    return fail(fmt::format("l10n-fluent-resource-parse-error locale={} errors={}", locale, resource.errors));

  std::optional<LanguageIdentifier> id = parse_language_identifier(locale);
  if (!id) id = parse_language_identifier(default_locale);
  if (!id) id = parse_language_identifier("und");
  if (!id) return fail(fmt::format("l10n-language-identifier-parse-error locale={} unreadable", locale));

  std::vector<ftl::Entry> messages;
  std::vector<ftl::Entry> terms;
  std::vector<std::string> errors;
  std::unordered_set<std::string> seen_messages;
  std::unordered_set<std::string> seen_terms;
  for (auto& e : resource.entries) {
    // A message and a term may share a name. Repeats are caught here because the bundle's maps
    // would silently keep the first; all of them are collected for one error.
    auto& seen = e.term ? seen_terms : seen_messages;
    if (!seen.insert(e.id).second) {
      errors.push_back(fmt::format("Attempt to override an existing {}: \"{}{}\"", e.term ? "term" : "message",
                                   e.term ? "-" : "", e.id));
      continue;
    }
    (e.term ? terms : messages).push_back(std::move(e));
  }
  if (!errors.empty())
    return fail(fmt::format("l10n-fluent-bundle-add-resource-error locale={} errors={}", locale, errors));
  return std::make_shared<const FtlBundle>(id->to_string(), std::move(messages), std::move(terms));
}

std::optional<Error> report_if_error(const shell::App& app, std::optional<Error> error, std::string_view id,
                                     const nlohmann::json& payload) {
  if (error) app.report_error(id, *error, &payload);
  return error;
}

std::shared_ptr<const Bundle> bundle_or_report(const shell::App& app, Result<std::shared_ptr<const Bundle>> read,
                                               std::string_view id, const nlohmann::json& payload) {
  if (read) return std::move(*read);
  app.report_error(id, read.error(), &payload);
  return nullptr;
}

}  // namespace quenlo::features::l10n
