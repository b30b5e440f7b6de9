#pragma once
// Text forms shared by the readers and the writer: number spellings and
// string escapes as the strict reader prints them.
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlo::codec {

// Shortest text that reads back to the same value, laid out as JSON writers
// of the reference reader do ("2.0", "1e30", "1.5e-7", "33.333332").
// Not-finite values have no JSON form; callers write null.
std::string format_f32(float v);
std::string format_f64(double v);
// A double as it appears in TOML messages: shortest digits in plain decimal
// notation, with ".0" added to whole numbers.
std::string display_f64(double v);
// A text as a quoted, escaped literal for messages: string "a\"b".
std::string debug_quoted(std::string_view s);
// JSON string literal with the reader's escapes; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

bool valid_utf8(std::string_view s);
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace quenlo::codec
