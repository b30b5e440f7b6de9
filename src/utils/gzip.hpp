#pragma once
// One gzip member: DEFLATE at level 6, modification time 0, operating system
// 255 (unknown), so equal input gives equal bytes on every machine.
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::utils::gzip {

// A failure is "posthog-client-gzip-finish"-style for the caller to wrap; here
// it carries zlib's own text.
Result<std::string> encode(std::string_view data);

}  // namespace quenlo::utils::gzip
