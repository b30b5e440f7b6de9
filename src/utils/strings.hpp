#pragma once
// The text toolkit every module shares: one UTF-8 decoder with one lossy rule,
// the Unicode White_Space set, one trim, and one quoting routine per escape
// convention. Copies of these elsewhere drift apart; use these.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quenlo::utils {

// ---------------------------------------------------------------- UTF-8

// One step of decoding.
struct Utf8Char {
  char32_t code_point = 0;  // U+FFFD when invalid
  // Bytes taken: the sequence, or its maximal invalid subpart (at least 1).
  std::size_t length = 0;
  bool valid = false;
  // Invalid only because the text ends inside a sequence that could still be
  // completed (then `length` reaches the end of the text).
  bool truncated = false;
};

// Decodes the sequence at `pos` (< text.size()). Surrogates, overlong forms
// and values above U+10FFFF are invalid.
Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept;

// Appends a code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Where a byte string stops being valid UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;  // length of the valid prefix
  // Length of the invalid sequence at valid_up_to; 0 when the text ends in
  // the middle of a sequence that could still be completed.
  std::size_t error_len = 0;
  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string describe() const;
};

// Nothing when the bytes are valid UTF-8.
std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept;
inline bool is_valid_utf8(std::string_view bytes) noexcept { return !utf8_error(bytes); }

// The bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ---------------------------------------------------------------- white space

// The Unicode White_Space property.
bool is_white_space(char32_t code_point) noexcept;

// Removes White_Space at both ends. Bytes that are not valid UTF-8 are never
// white space.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// ---------------------------------------------------------------- ASCII

// Only A-Z lowered, whatever the locale: for protocol tokens, host names and
// messages, never for what a user typed (see lower_case.hpp).
std::string ascii_lower(std::string_view text);
// Only a-z raised, whatever the locale.
std::string ascii_upper(std::string_view text);

// Removes the C locale's white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view ascii_trim(std::string_view text) noexcept;

// Bytes as lower-case hexadecimal, two digits a byte, and back: any bytes as
// one token of a line. from_hex takes only that form (an even count of
// 0-9a-f), else nothing.
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view text);

// ---------------------------------------------------------------- quoting

// The escape conventions of quoted text. Each is written by `quoted`.
enum class Escapes : std::uint8_t {
  // The strict reader's messages: \t \r \n \\ \" \0, every other control
  // character (C0, DEL, C1) as \u{hex}; invalid UTF-8 as U+FFFD.
  Debug,
  // Path lists in path errors: as Debug, but C1 controls stand as they are.
  DebugC0,
  // JavaScript value renderings: only \" \\ \n \r \t; every other byte as it is.
  Minimal,
  // A JSON string literal: \" \\ \b \f \n \r \t, other C0 controls as
  // \u00hh; invalid UTF-8 as U+FFFD.
  Json,
};

// The text between double quotes, escaped by `escapes`.
void append_quoted(std::string& out, std::string_view text, Escapes escapes);
std::string quoted(std::string_view text, Escapes escapes);
// quoted(text, Escapes::Debug), the form of texts in messages: string "a\"b".
inline std::string debug_quoted(std::string_view text) { return quoted(text, Escapes::Debug); }

// ---------------------------------------------------------------- keyed by text

// Looks a string key up by any view of it, without building a string: a
// table asked for every listed file at every pass must not allocate per ask.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using StringMap = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

}  // namespace quenlo::utils
