#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) with a
// 128-bit key given as two little-endian halves.
#include <cstdint>
#include <string_view>

namespace quenlo::utils {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace quenlo::utils
