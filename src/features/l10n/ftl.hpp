#pragma once
// Our reader of FTL texts: the subset the program's translations use
// (comments, messages, terms, attributes, inline and block patterns,
// variables, message and term references with attributes, string and number
// literals, select expressions). Anything else, function calls and term
// arguments included, is an error, and one error refuses the whole text.
// Lines that no entry owns (comments, whatever their form, and indented
// lines) are passed over, as the reference formatter does.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::features::l10n::ftl {

// Placeables nest at most this deep in one entry; a deeper entry is an error.
// The reference formatter has no bound of its own and fails on its stack
// somewhat deeper; ours must fail long before the reader's recursion, or
// the formatter's, can exhaust a thread's stack.
inline constexpr int kMaxNesting = 1000;

struct Expression;

// A text or a placeable; exactly one of the two is set.
struct Element {
  std::string text;
  std::shared_ptr<const Expression> placeable;
};
struct Pattern {
  std::vector<Element> elements;
};

struct NumberLiteral {
  double value = 0;
  int precision = 0;  // digits after the decimal point as written
};

struct Variant {
  bool numeric = false;
  std::string key;  // the identifier, or the number as written
  NumberLiteral number;
  bool is_default = false;
  Pattern value;
};

struct Expression {
  // A placeable nested in a placeable is its inner expression.
  enum class Kind { String, Number, Variable, Message, Term, Select };
  Kind kind = Kind::String;
  std::string text;  // the string's value, the variable's name, the message or term id (without "-")
  std::optional<std::string> attribute;
  NumberLiteral number;
  std::shared_ptr<const Expression> inner;  // the selector
  std::vector<Variant> variants;
};

struct Entry {
  std::string id;  // terms without their "-"
  bool term = false;
  std::optional<Pattern> value;
  std::map<std::string, Pattern> attributes;
  int line = 0;  // where the entry starts, from 1
};

struct Resource {
  std::vector<Entry> entries;
  std::vector<std::string> errors;  // "line N: what", one per refused entry
};

Resource parse(std::string_view text);

}  // namespace quenlo::features::l10n::ftl
