#pragma once
// Small text helpers shared by the modules: UTF-8 checks and Unicode trimming.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::utils {

// Where a byte string stops being valid UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;  // length of the valid prefix
  // Length of the invalid sequence at valid_up_to; 0 when the text ends in
  // the middle of a sequence that could still be completed.
  std::size_t error_len = 0;
  std::string describe() const;
};

// Nothing when the bytes are valid UTF-8 (no surrogates, no overlong forms).
std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept;
inline bool is_valid_utf8(std::string_view bytes) noexcept { return !utf8_error(bytes); }

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space (the White_Space property) at both ends.
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace quenlo::utils
