#pragma once
// One gzip member: DEFLATE at level 6, modification time 0, operating system
// 255 (unknown), so equal input gives equal bytes on every machine.
#include <string>
#include <string_view>

#include <expected>

namespace quenlo::utils::gzip {

// The encoded bytes, or zlib's text on failure.
std::expected<std::string, std::string> encode(std::string_view data);

}  // namespace quenlo::utils::gzip
