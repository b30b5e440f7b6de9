#pragma once
// Checks the detached Ed25519 signatures of downloaded configuration and code.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::security {

// The signer's public key: a PEM "PUBLIC KEY" block holding an Ed25519
// SubjectPublicKeyInfo, either as the PEM text itself or as Base64 of it.
struct PublicKeySource {
  enum class Kind : std::uint8_t { Pem = 0, PemBase64 = 1 };
  Kind kind;
  std::string value;

  static PublicKeySource pem(std::string_view pem_bytes) { return {Kind::Pem, std::string(pem_bytes)}; }
  static PublicKeySource pem(std::span<const std::uint8_t> pem_bytes) {
    return {Kind::Pem, std::string(pem_bytes.begin(), pem_bytes.end())};
  }
  static PublicKeySource pem_base64(std::string_view text) { return {Kind::PemBase64, std::string(text)}; }
};

// True when `signature` (Base64 of 64 bytes, surrounding white space allowed)
// is a valid Ed25519 signature of `message` under the key; false when it does
// not verify; an error when the signature text or the key cannot be decoded.
Result<bool> verify_ed25519_signature(std::span<const std::uint8_t> message, std::string_view signature,
                                      const PublicKeySource& public_key);
Result<bool> verify_ed25519_signature(std::string_view message, std::string_view signature,
                                      const PublicKeySource& public_key);

}  // namespace quenlo::security
