/*
 * Turns random bytes into letters and digits by rejection sampling and builds prefixed ids from
 * them. The bytes come through a fill callback, either straight from OpenSSL or from a per-thread
 * block that is refilled once used up. A failed fill travels up as false, then as an empty
 * optional, and prefixed_random_id ends the process on it.
 */
#include "utils/random.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace quenlo::utils::random {

static_assert(kAlphanumeric.size() == 62);

bool os_random_fill(std::span<unsigned char> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool pooled_random_fill(std::span<unsigned char> out) {
  thread_local std::array<unsigned char, 512> block{};
  // Starts at the end of the block, so a thread's first call fills it before taking a byte.
  thread_local std::size_t used = block.size();
  std::size_t done = 0;
  while (done < out.size()) {
    if (used == block.size()) {
      if (!os_random_fill(block)) return false;
      used = 0;
    }
    const std::size_t n = std::min(out.size() - done, block.size() - used);
    std::memcpy(out.data() + done, block.data() + used, n);
    OPENSSL_cleanse(block.data() + used, n);
    used += n;
    done += n;
  }
  return true;
}

std::optional<std::string> random_alphanumeric(std::size_t n, const RandomFill& fill) {
  std::string out;
  out.reserve(n);
  // About 1 byte in 32 is rejected, so one batch almost always suffices.
  std::vector<unsigned char> batch(n + 16);
  bool ok = true;
  while (out.size() < n) {
    if (!fill(batch)) {
      ok = false;
      break;
    }
    for (unsigned char byte : batch) {
      // The shift leaves 0 to 63, and a byte of 251 gives 62 and is skipped. Taking the remainder
      // by 62 instead would favour the first two characters.
      const unsigned index = byte >> 2;
      if (index >= kAlphanumeric.size()) continue;
      out += kAlphanumeric[index];
      if (out.size() == n) break;
    }
  }
  OPENSSL_cleanse(batch.data(), batch.size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::string prefixed_random_id(std::string_view prefix, std::size_t n, const RandomFill& fill) {
  auto random = random_alphanumeric(n, fill);
  if (!random) {
    std::fputs("quenlo: the cryptographically secure random generator failed\n", stderr);
    std::abort();
  }
  std::string out;
  out.reserve(prefix.size() + 1 + n);
  out.append(prefix);
  out.push_back('_');
  out.append(*random);
  return out;
}

}  // namespace quenlo::utils::random
