#pragma once
// The value tree that every typed read starts from: JSON text, TOML text and
// JSON values all become one of these. Unlike a DOM it keeps what the strict
// readers need: duplicate keys, members in source order, integers apart from
// floats, and where each value stood in its text.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quenlo::codec {

// How deeply arrays and objects may nest in any value the program takes in,
// as text or in memory, counted as the strict reader counts: a container
// standing max_depth deep (itself included) is refused with "recursion limit
// exceeded", so a value holds at most max_depth - 1 containers one inside
// another. One limit everywhere, so that what one way in takes, the text
// reader takes again from its text.
inline constexpr std::size_t max_depth = 128;
inline constexpr std::string_view recursion_limit_exceeded = "recursion limit exceeded";

// Whether a container standing `level` deep (the outermost is 1) is refused.
constexpr bool beyond_max_depth(std::size_t level) { return level >= max_depth; }

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object, Datetime };

// Where a tree came from; the reading rules and message forms differ by source.
enum class Source : std::uint8_t {
  JsonText,   // messages carry " at line L column C"
  Json5Text,  // as JsonText; every number is a Float
  JsonValue,  // an in-memory JSON value: no positions
  Toml,       // positions of the offending value
};

struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Value;

struct Member {
  std::string key;
  const Value* value = nullptr;
  // JSON text: byte offsets just past the key's closing quote, and of the
  // first byte after the white space that follows it.
  std::uint32_t key_end = 0;
  std::uint32_t colon = 0;
  // TOML: where the key stands.
  Position key_pos;
};

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t i = 0;     // Int: always negative in JSON sources, any value in TOML
  std::uint64_t u = 0;    // UInt
  double f = 0;           // Float
  std::string text;       // String; Datetime in its TOML spelling
  std::vector<const Value*> items;  // Array
  std::vector<Member> members;      // Object: source order, duplicates kept
  // JSON text: byte offsets of the first character and one past the last.
  std::uint32_t begin = 0, end = 0;
  // TOML: where the value starts.
  Position pos;

  bool is_container() const { return kind == Kind::Array || kind == Kind::Object; }
};

// Owns the nodes of one tree (node addresses are stable).
class Document {
 public:
  explicit Document(Source source) : source_(source) {}
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  Source source() const { return source_; }
  const Value& root() const { return *root_; }
  void set_root(const Value* root) { root_ = root; }
  Value& add(Kind kind) {
    Value& v = nodes_.emplace_back();
    v.kind = kind;
    return v;
  }

  // JSON text only: the text, for turning offsets into positions.
  void set_text(std::string_view text);
  // Line and column of a byte offset, counted as the JSON reader counts them:
  // the column is the number of bytes on the line before the offset.
  Position position_of(std::uint32_t offset) const;

 private:
  Source source_;
  std::deque<Value> nodes_;
  const Value* root_ = nullptr;
  std::vector<std::uint32_t> line_starts_;
};

// Where a typed read failed; carried by the Error that the readers return.
struct ReadError {
  std::string message;               // without the position suffix
  std::optional<Position> position;  // JSON text and TOML only
  // The element where typed reading failed: object keys joined by dots,
  // array indices in brackets ("files[0].outputDirectory"); empty at the
  // root and inside a union's buffered members.
  std::string path;
  // The text is not well-formed (or holds more than the value read), as
  // opposed to a value of the wrong shape.
  bool syntax = false;
};

// Parses one JSON text (white space around the value allowed, nothing else).
// Syntax errors follow the strict reader's texts, e.g. "EOF while parsing an
// object at line 1 column 1".
Result<Document> parse_json(std::string_view text);
// As parse_json, but leaves anything after the value to the caller:
// `trailing` receives the offset of the first non-white-space byte after the
// value, or the text's size.
Result<Document> parse_json_prefix(std::string_view text, std::size_t& trailing);
// Parses one JSON5 text (white space and comments around the value allowed).
// Every number is a Float (NaN and the infinities included); positions and
// messages are those of a JSON text, e.g. "expected value at line 2 column 7".
// The document's source is Json5Text.
Result<Document> parse_json5(std::string_view text);
// Parses a TOML document; each table lists its entries in source order.
Result<Document> parse_toml(std::string_view text);
// An in-memory JSON value (object keys come in the value's own, sorted order).
// A value nested beyond max_depth is refused with "recursion limit exceeded".
Result<Document> from_json(const nlohmann::json& value);
// The value as JSON; a later duplicate key wins; TOML datetimes become strings.
nlohmann::json to_json(const Value& value);

// The error for text after a JSON value ("trailing characters at line L column C").
Error trailing_characters(const Document& doc, std::size_t offset);

}  // namespace quenlo::codec
