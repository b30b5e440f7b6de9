#pragma once
// Paths reach the system as C strings, which end at the first NUL: a text
// holding one names whatever its prefix names ("/etc/passwd\0.mp4" is the
// password file with a video's extension). Every door that takes a path from
// outside refuses such a text before the system is asked about it.
#include <string_view>

#include "error/error.hpp"

namespace quenlo::utils {

// Whether the system would see less than the whole text.
constexpr bool holds_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

// Fails with "path-contains-nul-byte" for such a text; the caller names the
// step and the path.
inline Result<void> check_system_path(std::string_view path) {
  if (holds_nul(path)) return fail("path-contains-nul-byte");
  return {};
}

}  // namespace quenlo::utils
