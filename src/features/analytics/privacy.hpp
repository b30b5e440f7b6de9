#pragma once
// Removes local file paths and file URLs from texts that leave the machine as analytics.
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::features::analytics::privacy {

// Replaces every file URL and absolute local path by "file.<ext>" (or "file").
// The user's home directory and "/root" are replaced as well, wherever they stand,
// so that homes outside the usual roots or with spaces in them do not leak.
// Never fails; a text without a match comes back equal (invalid UTF-8 is repaired first).
std::string scrub_paths(std::string_view text);

// The replacement for one matched path or URL: "file." and the lower-cased
// extension when it is 1 to 16 ASCII letters and digits, otherwise "file".
std::string redact_file_url(std::string_view match);

// The directories that the home pass replaces, for a HOME value (null when unset):
// HOME without trailing slashes unless it is "/" or not absolute, and "/root".
std::vector<std::string> home_dirs(const char* home_env);

// scrub_paths with the given home directories instead of the process's.
std::string scrub_paths_with_homes(std::string_view text, const std::vector<std::string>& homes);

}  // namespace quenlo::features::analytics::privacy
