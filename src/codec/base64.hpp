#pragma once
// Strict Base64 (RFC 4648): canonical text only. No white space or line
// breaks, padding exactly as the alphabet's form demands, and the unused low
// bits of the last symbol must be zero, so every byte string has exactly one
// accepted text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quenlo::codec {

// Standard alphabet ("+", "/"), "=" padding required.
Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// URL-safe alphabet ("-", "_"), no padding allowed.
Result<std::vector<std::uint8_t>> base64url_decode_strict(std::string_view text);
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

}  // namespace quenlo::codec
