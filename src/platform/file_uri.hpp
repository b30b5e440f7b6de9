#pragma once
// A file URL as the desktop hands it over ("file:///home/a/My%20b.png",
// "file://localhost/x"): the local path it names.
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::platform {

// Whether the text is a file URL at all (its scheme is "file", in any case).
bool is_file_uri(std::string_view text);

// The decoded absolute path. A URL of another host, one that does not
// decode, or one whose path holds NUL is refused ("file-uri-invalid").
Result<std::string> file_uri_path(std::string_view uri);

}  // namespace quenlo::platform
