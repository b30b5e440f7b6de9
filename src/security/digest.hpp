#pragma once
// Digests of bytes in memory, as lower-case hexadecimal.
#include <string>
#include <string_view>

namespace quenlo::security {

// SHA-256 of `bytes`, 64 hex digits. A digest over memory fails only when
// OpenSSL cannot allocate: that throws std::bad_alloc rather than giving a
// digest of zeros.
std::string sha256_hex(std::string_view bytes);

}  // namespace quenlo::security
