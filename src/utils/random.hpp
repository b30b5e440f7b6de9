#pragma once
// Identifiers that must not be guessable (notice ids, file-proxy endpoints and secrets).
#include <cstddef>
#include <string>
#include <string_view>

namespace quenlo::utils::random {

// `prefix`, "_" and `n` characters drawn uniformly from A-Z, a-z and 0-9 by
// the cryptographically secure generator.
std::string prefixed_random_id(std::string_view prefix, std::size_t n);

}  // namespace quenlo::utils::random
