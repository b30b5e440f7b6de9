#pragma once
// Text helpers for symbols and paths in stack frames.
#include <string>
#include <string_view>

namespace quenlo::stacktrace_parser::utils {

// The symbol without a final "::h" + 16 lower-case hex digits and without every
// "[" + 16 hex digits + "]" that follows a word character.
std::string strip_hashes(std::string_view symbol);

// The symbol with every "$CODE$" escape ("$LT$", "$u20$", ...) replaced by its character.
std::string decode_escapes(std::string_view symbol);

// The text after the last "/" or "\" (the whole path when it has neither).
std::string_view file_name(std::string_view path);

// The text itself when it is valid UTF-8, otherwise a copy with each invalid
// sequence replaced by U+FFFD. The patterns only see valid UTF-8 this way.
bool is_valid_utf8(std::string_view text);
std::string to_valid_utf8(std::string_view text);

}  // namespace quenlo::stacktrace_parser::utils
