/*
 * Reads FTL text into entries by recursive descent, with one cursor over a copy whose line ends
 * are normalised. An entry that fails is recorded with its line number and skipped, so one pass
 * reports the errors of the whole text. Patterns are first gathered as raw pieces and then
 * settled, because the common indentation is known only after the last line. Helpers that look
 * ahead put the cursor back when they find nothing, and syntax errors unwind to read(), the one
 * place that catches them.
 */
#include "features/l10n/ftl.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/strings.hpp"

namespace quenlo::features::l10n::ftl {
namespace {

// Thrown inside the reader only; each entry catches its own.
struct SyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// These tests cover ASCII alone and ignore the C locale, so a letter such as "é" cannot be part of
// an identifier.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One raw piece of a pattern before indentation is settled.
struct Piece {
  enum class Kind { Text, Indent, Placeable } kind;
  std::string text;  // Indent: the blank from the line end on, without the spaces before each line end
  size_t spaces = 0;  // Indent: the line's indentation
  std::shared_ptr<const Expression> placeable;
};

// The length of the white space (as JavaScript's "\s" has it) that starts
// `s`, or 0: the reference formatter takes any of it where a placeable
// allows blanks.
size_t space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  // The range from tab to carriage return includes the line feed, so line ends count as white
  // space here.
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\uFEFF"};
  // No character in the table starts with a byte below 0xC2, so ordinary text leaves before the
  // search.
  if (b < 0xC2) return 0;
  for (std::string_view w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// Owns the text it reads; the cursor is shared by all methods, and a method that throws leaves it
// wherever it stood.
class Reader {
 public:
  explicit Reader(std::string source) : src_(std::move(source)) {}

  Resource read() {
    Resource out;
    while (pos_ < src_.size()) {
      // Blank lines go first: their line end would otherwise pass for the indentation tested
      // below.
      if (skip_blank_line()) continue;
      const char c = src_[pos_];
      // Comments, and indented lines that no entry owns.
      if (c == '#' || space_length(rest()) > 0) {
        skip_line();
        continue;
      }
      // Taken before the entry is read, so an error deep in a long entry is reported at the
      // entry's first line.
      const int line = line_at(pos_);
      const size_t start = pos_;
      try {
        if (is_alpha(c) || c == '-') {
          out.entries.push_back(entry(line));
        } else {
          throw SyntaxError("expected an entry");
        }
      } catch (const SyntaxError& e) {
        out.errors.push_back(fmt::format("line {}: {}", line, e.what()));
        // The entry ends at the next line that may start one.
        pos_ = start;
        // From the rewound start, this drops the first line and then looks for a line that may
        // begin an entry. Dropping a line guarantees progress; starting over from the entry's top
        // means lines the failed entry had swallowed are tried again.
        skip_junk();
      }
    }
    return out;
  }

 private:
  // Past the end this gives '\0', which starts no token, so callers can test for a character
  // without checking the bounds.
  char peek(size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }
  bool at_end() const { return pos_ >= src_.size(); }
  std::string_view rest() const { return std::string_view(src_).substr(pos_); }

  // Entries come in order, so the count goes on from the previous one.
  int line_at(size_t at) {
    const auto begin = src_.begin();
    // Counts only the stretch since the last call, which keeps the whole read linear; positions
    // must therefore not go backwards.
    lines_ += static_cast<int>(std::count(begin + static_cast<std::ptrdiff_t>(counted_),
                                          begin + static_cast<std::ptrdiff_t>(at), '\n'));
    counted_ = at;
    return 1 + lines_;
  }

  void skip_line() {
    const size_t nl = src_.find('\n', pos_);
    pos_ = nl == std::string::npos ? src_.size() : nl + 1;
  }

  // A line of spaces only, with its line end.
  bool skip_blank_line() {
    // Only spaces count, so a line holding a tab is left to read(), which drops it as an indented
    // line. The cursor moves only when the answer is true; at the end of the text, trailing spaces
    // count as a blank line.
    size_t p = pos_;
    while (p < src_.size() && src_[p] == ' ') ++p;
    if (p < src_.size() && src_[p] != '\n') return false;
    pos_ = p < src_.size() ? p + 1 : p;
    return true;
  }

  // To the next line that may start an entry.
  void skip_junk() {
    while (!at_end()) {
      skip_line();
      const char c = peek();
      if (is_alpha(c) || c == '-' || c == '#') return;
    }
  }

  // Whether a line end lies between `from` and the cursor.
  bool crossed_line(size_t from) const {
    return std::string_view(src_).substr(from, pos_ - from).find('\n') != std::string_view::npos;
  }

  void skip_inline_blank() {
    while (peek() == ' ') ++pos_;
  }
  // Line ends and any white space, as between the tokens of a placeable.
  void skip_blank() {
    while (const size_t n = space_length(rest())) pos_ += n;
  }

  void expect(char c, std::string_view what) {
    if (peek() != c) throw SyntaxError(fmt::format("expected {}", what));
    ++pos_;
  }

  void end_of_line() {
    if (at_end()) return;
    if (peek() != '\n') throw SyntaxError("expected the end of the line");
    ++pos_;
  }

  std::string identifier() {
    if (!is_alpha(peek())) throw SyntaxError("expected an identifier");
    // A letter must come first; digits, "_" and "-" may follow, so "a-1" is one identifier.
    const size_t start = pos_;
    while (is_id_char(peek())) ++pos_;
    return src_.substr(start, pos_ - start);
  }

  // Reads one message or term with its attributes. The value may be missing from a message that
  // has an attribute, but not from a term.
  Entry entry(int line) {
    Entry e;
    e.line = line;
    if (peek() == '-') {
      e.term = true;
      ++pos_;
    }
    e.id = identifier();
    skip_inline_blank();
    expect('=', "\"=\"");
    skip_inline_blank();
    e.value = pattern(false);
    while (true) {
      const size_t save = pos_;
      skip_blank();
      // An attribute needs a "." on a later line. Anything else puts the cursor back at the line
      // end, where end_of_line() expects it.
      if (peek() != '.' || !crossed_line(save)) {
        pos_ = save;
        break;
      }
      ++pos_;
      std::string name = identifier();
      skip_inline_blank();
      expect('=', "\"=\"");
      skip_inline_blank();
      auto value = pattern(false);
      if (!value) throw SyntaxError(fmt::format("expected a value for the attribute \"{}\"", name));
      // When an attribute is repeated within one entry, the last one wins.
      e.attributes.insert_or_assign(std::move(name), std::move(*value));
    }
    if (e.term && !e.value) throw SyntaxError(fmt::format("expected a value for the term \"-{}\"", e.id));
    if (!e.value && e.attributes.empty())
      throw SyntaxError(fmt::format("expected a value or an attribute for \"{}\"", e.id));
    end_of_line();
    return e;
  }

  // At a line end: whether the blank that follows continues the pattern (a
  // placeable at any indentation, text after a space); if so the indent
  // piece is taken.
  bool continuation(std::vector<Piece>& pieces) {
    size_t p = pos_;
    while (const size_t n = space_length(std::string_view(src_).substr(p))) p += n;
    // Blank space up to the end of the text belongs to no pattern.
    if (p >= src_.size()) return false;
    const char c = src_[p];
    // These characters at the start of a line open a variant, a default variant or an attribute,
    // or close a placeable, so text cannot begin with them on a continuation line.
    if (c == '[' || c == '*' || c == '.' || c == '}') return false;
    // Text in the first column starts a new entry, while a "{" there still continues the pattern.
    // The cursor stands on a line end, so p is past it and p - 1 is a valid index.
    if (c != '{' && src_[p - 1] != ' ') return false;
    Piece indent{Piece::Kind::Indent, {}, 0, nullptr};
    // For a line end, two spaces, a line end and four spaces, the two are dropped and the piece
    // holds two line ends and four spaces, with an indentation of 4.
    for (size_t i = pos_; i < p; ++i) {
      if (src_[i] == ' ') {
        ++indent.spaces;
        continue;
      }
      // Spaces before a line end are dropped; the last spaces are the indentation.
      if (src_[i] != '\n') indent.text.append(indent.spaces, ' ');
      indent.spaces = 0;
      indent.text += src_[i];
    }
    indent.text.append(indent.spaces, ' ');
    pieces.push_back(std::move(indent));
    pos_ = p;
    return true;
  }

  // Inline text and placeables, then continuation lines. In a variant a "}"
  // ends the pattern; elsewhere it is an error.
  std::optional<Pattern> pattern(bool in_variant) {
    std::vector<Piece> pieces;
    while (true) {
      const size_t start = pos_;
      while (!at_end() && peek() != '\n' && peek() != '{' && peek() != '}') ++pos_;
      if (pos_ > start) pieces.push_back(Piece{Piece::Kind::Text, src_.substr(start, pos_ - start), 0, nullptr});
      if (peek() == '{') {
        pieces.push_back(Piece{Piece::Kind::Placeable, {}, 0, placeable()});
        continue;
      }
      if (peek() == '}') {
        if (in_variant) break;
        throw SyntaxError("unbalanced closing brace");
      }
      if (at_end() || !continuation(pieces)) break;
    }
    return settle(std::move(pieces));
  }

  // Removes the indentation shared by the continuation lines: with lines indented by 4 and 6
  // spaces, 4 go from both and the second keeps 2. Text on the first line beside the "=" takes no
  // part, and a placeable in the first column makes the shared amount 0.
  static std::optional<Pattern> settle(std::vector<Piece> pieces) {
    size_t common = std::numeric_limits<size_t>::max();
    for (const Piece& p : pieces)
      if (p.kind == Piece::Kind::Indent) common = std::min(common, p.spaces);
    Pattern out;
    // Neighbouring texts are joined, so plain text over several lines stays one element; the
    // bundle decides on isolation marks by the number of elements.
    auto add_text = [&out](std::string text) {
      if (!out.elements.empty() && !out.elements.back().placeable) {
        out.elements.back().text += text;
      } else {
        out.elements.push_back(Element{std::move(text), nullptr});
      }
    };
    for (size_t i = 0; i < pieces.size(); ++i) {
      Piece& p = pieces[i];
      switch (p.kind) {
        case Piece::Kind::Text:
          add_text(std::move(p.text));
          break;
        case Piece::Kind::Indent: {
          // A pattern that starts on the next line keeps no line end before it.
          std::string_view text = p.text;
          if (i == 0) text.remove_prefix(std::min(text.find_first_not_of('\n'), text.size()));
          // Stays within the text: the piece ends in its own indentation, which is at least the
          // common one, and the prefix removed above holds line ends only.
          text.remove_suffix(common);
          add_text(std::string(text));
          break;
        }
        case Piece::Kind::Placeable:
          out.elements.push_back(Element{{}, std::move(p.placeable)});
          break;
      }
    }
    if (!out.elements.empty() && !out.elements.back().placeable) {
      std::string& text = out.elements.back().text;
      // When the text is all spaces the search gives npos, and adding 1 wraps to 0, which erases
      // everything.
      text.erase(text.find_last_not_of(' ') + 1);
    }
    // A lone placeable on the line after "=" leaves an empty text before it; if kept, that would
    // make two elements and bring isolation marks.
    std::erase_if(out.elements, [](const Element& e) { return !e.placeable && e.text.empty(); });
    if (out.elements.empty()) return std::nullopt;
    return out;
  }

  // Every placeable, nested ones and those in variants, passes here, so the
  // depth bounds the reader's recursion.
  std::shared_ptr<const Expression> placeable() {
    struct Level {
      int& depth;
      explicit Level(int& d) : depth(++d) {}
      ~Level() { --depth; }
    } level(depth_);
    if (depth_ > kMaxNesting) throw SyntaxError(fmt::format("placeables nested deeper than {}", kMaxNesting));
    expect('{', "\"{\"");
    skip_blank();
    auto expr = std::make_shared<Expression>();
    // A placeable directly inside another adds no node of its own: "{ { $x } }" reads as the
    // variable itself.
    std::shared_ptr<const Expression> inline_expr = peek() == '{' ? placeable() : inline_expression();
    skip_blank();
    // After a name a blank must precede the arrow, since identifiers may contain "-": "$n->" reads
    // the name as "n-" and then fails on ">".
    if (peek() == '-' && peek(1) == '>') {
      pos_ += 2;
      skip_inline_blank();
      expr->kind = Expression::Kind::Select;
      expr->inner = std::move(inline_expr);
      expr->variants = variants();
      skip_blank();
      expect('}', "\"}\"");
      return expr;
    }
    expect('}', "\"}\"");
    return inline_expr;
  }

  // Reads variants until a line starts with neither "[" nor "*". Exactly one must be the default,
  // which gives the formatter an answer for a selector that matches nothing.
  std::vector<Variant> variants() {
    std::vector<Variant> out;
    int defaults = 0;
    while (true) {
      const size_t save = pos_;
      skip_blank();
      if (peek() != '[' && peek() != '*') {
        // The blank is given back here and skipped again by placeable() before its closing brace.
        pos_ = save;
        break;
      }
      if (!crossed_line(save)) throw SyntaxError("expected a variant on a new line");
      Variant v;
      if (peek() == '*') {
        v.is_default = true;
        ++defaults;
        ++pos_;
      }
      expect('[', "\"[\"");
      skip_blank();
      // A numeric key keeps its source text as well, but the formatter compares the value, so
      // [1.0] matches 1.
      if (is_digit(peek()) || peek() == '-') {
        v.numeric = true;
        const size_t start = pos_;
        v.number = number_literal();
        v.key = src_.substr(start, pos_ - start);
      } else {
        v.key = identifier();
      }
      skip_blank();
      expect(']', "\"]\"");
      skip_inline_blank();
      // A nested line starting with "[", "*" or "}" ends this pattern, which is how the next
      // variant or the closing brace is found.
      auto value = pattern(true);
      if (!value) throw SyntaxError(fmt::format("expected a value for the variant [{}]", v.key));
      v.value = std::move(*value);
      out.push_back(std::move(v));
    }
    if (out.empty()) throw SyntaxError("expected a variant");
    if (defaults != 1) throw SyntaxError("expected exactly one default variant");
    return out;
  }

  // The digits after the point are counted, so 3.10 has the value 3.1 and a precision of 2, and is
  // shown with both digits. "1." and "-" alone are errors.
  NumberLiteral number_literal() {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!is_digit(peek())) throw SyntaxError("expected a number");
    while (is_digit(peek())) ++pos_;
    NumberLiteral n;
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) throw SyntaxError("expected a digit after \".\"");
      const size_t frac = pos_;
      while (is_digit(peek())) ++pos_;
      n.precision = static_cast<int>(pos_ - frac);
    }
    const std::string text = src_.substr(start, pos_ - start);
    // from_chars reads "." as the decimal point whatever the C locale says.
    std::from_chars(text.data(), text.data() + text.size(), n.value);
    return n;
  }

  std::string string_literal() {
    expect('"', "\"\\\"\"");
    std::string out;
    while (true) {
      const char c = peek();
      // Literals cannot run over a line end, so a missing quote is reported instead of swallowing
      // the following entries.
      if (at_end() || c == '\n') throw SyntaxError("unterminated string literal");
      ++pos_;
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = peek();
      ++pos_;
      if (e == '"' || e == '\\') {
        out += e;
      } else if (e == 'u' || e == 'U') {
        const size_t digits = e == 'u' ? 4 : 6;
        if (pos_ + digits > src_.size()) throw SyntaxError("invalid unicode escape");
        char32_t cp = 0;
        for (size_t i = 0; i < digits; ++i) {
          const char h = src_[pos_ + i];
          if (!is_hex(h)) throw SyntaxError("invalid unicode escape");
          // Setting bit 0x20 turns "A" to "F" into lower case, so "F" gives 5 + 10 = 15.
          cp = cp * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        pos_ += digits;
        // Surrogates and numbers beyond Unicode's range have no valid UTF-8 form, so the
        // replacement character stands in.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        utils::append_utf8(out, cp);
      } else {
        throw SyntaxError("unknown escape sequence");
      }
    }
  }

  // Looks past blanks for a "(" so that a call gets its own error; otherwise the cursor returns to
  // where it was.
  void refuse_call() {
    const size_t save = pos_;
    skip_blank();
    if (peek() == '(') throw SyntaxError("calls are not supported");
    pos_ = save;
  }

  // The "." must follow the name directly, and an identifier must follow the ".".
  std::optional<std::string> attribute_accessor() {
    if (peek() != '.') return std::nullopt;
    ++pos_;
    return identifier();
  }

  std::shared_ptr<const Expression> inline_expression() {
    auto expr = std::make_shared<Expression>();
    const char c = peek();
    if (c == '"') {
      expr->kind = Expression::Kind::String;
      expr->text = string_literal();
    } else if (is_digit(c) || (c == '-' && is_digit(peek(1)))) {
      expr->kind = Expression::Kind::Number;
      const size_t start = pos_;
      expr->number = number_literal();
      expr->text = src_.substr(start, pos_ - start);
    } else if (c == '$') {
      ++pos_;
      expr->kind = Expression::Kind::Variable;
      expr->text = identifier();
    } else if (c == '-') {
      ++pos_;
      expr->kind = Expression::Kind::Term;
      expr->text = identifier();
      expr->attribute = attribute_accessor();
      refuse_call();
    } else if (is_alpha(c)) {
      expr->kind = Expression::Kind::Message;
      expr->text = identifier();
      refuse_call();
      expr->attribute = attribute_accessor();
    } else {
      throw SyntaxError("expected an expression");
    }
    return expr;
  }

  std::string src_;
  size_t pos_ = 0;
  // Goes up and down with Level, so it is back at 0 between entries even after an error.
  int depth_ = 0;  // placeables open
  size_t counted_ = 0;  // line ends are counted up to here
  int lines_ = 0;
};

// Drops a carriage return only when a line feed follows, so the reader can look for '\n' alone; a
// carriage return elsewhere stays in the text.
std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

Resource parse(std::string_view text) { return Reader(normalise_line_ends(text)).read(); }

}  // namespace quenlo::features::l10n::ftl
