/*
 * Computes SHA-256 through OpenSSL's EVP interface and renders it as hex text. The one-shot
 * function runs the same stream as piecewise callers: construction starts the digest, each update
 * feeds it, and finishing closes it.
 */
#include "security/digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace quenlo::security {
namespace {

using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

std::string hex(const Digest& digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int k = 0; k < length; ++k) {
    // High nibble first, so byte 0xAF becomes "af".
    out.push_back(kHex[digest[k] >> 4]);
    out.push_back(kHex[digest[k] & 0x0F]);
  }
  return out;
}

void check(bool ok) {
  if (!ok) throw std::bad_alloc();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256Stream stream;
  stream.update(bytes);
  return stream.finish_hex();
}

// Owns the OpenSSL context. If the stream's constructor throws, this already built member still
// frees it, and a null pointer is accepted.
struct Sha256Stream::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  check(ctx_->md != nullptr);
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  check(EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) == 1);
}

std::string Sha256Stream::finish_hex() {
  Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx_->md, digest.data(), &length) == 1 && length == 32);
  return hex(digest, length);
}

}  // namespace quenlo::security
