#include "utils/random.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace quenlo::utils::random {

static_assert(kAlphanumeric.size() == 62);

bool os_random_fill(std::span<unsigned char> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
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

std::string prefixed_random_id(std::string_view prefix, std::size_t n) {
  auto random = random_alphanumeric(n);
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
