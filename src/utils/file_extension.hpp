#pragma once
// What counts as a file's extension, decided in one place for every subsystem.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::utils {

// The last component of a path when it is a normal name, as its raw bytes.
// Trailing separators and "." components are skipped; a path ending in "..",
// a root alone, "." or an empty path has no file name.
std::optional<std::string> file_name(std::string_view path);

// The text after the last "." of the file name (possibly empty); a name
// without any "." is its own extension. Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// Trims white space, drops every leading ".", lowers ASCII letters; nothing
// when no text is left.
std::optional<std::string> normalize_file_extension(std::string_view extension);

}  // namespace quenlo::utils
