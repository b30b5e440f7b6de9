#include "utils/random.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace quenlo::utils::random {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(kAlphabet.size() == 62);
// 248 = 4 * 62: bytes at or above it are dropped so that every character is equally likely.
constexpr unsigned kLimit = 4 * kAlphabet.size();

void fill_random(std::uint8_t* buf, std::size_t len) {
  // OpenSSL draws from a per-thread DRBG seeded by the kernel. Without it
  // there is no safe way to make an identifier, so this is fatal.
  if (RAND_bytes(buf, static_cast<int>(len)) != 1) {
    std::fputs("quenlo: the cryptographically secure random generator failed\n", stderr);
    std::abort();
  }
}

std::string random_alphanumeric(std::size_t n) {
  std::string out;
  out.reserve(n);
  std::array<std::uint8_t, 64> buf;
  while (out.size() < n) {
    fill_random(buf.data(), buf.size());
    for (std::uint8_t b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace

std::string prefixed_random_id(std::string_view prefix, std::size_t n) {
  std::string out;
  out.reserve(prefix.size() + 1 + n);
  out.append(prefix);
  out.push_back('_');
  out.append(random_alphanumeric(n));
  return out;
}

}  // namespace quenlo::utils::random
