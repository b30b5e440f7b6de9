#include "security/ed25519.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "codec/base64.hpp"
#include "utils/strings.hpp"

namespace quenlo::security {
namespace {

constexpr std::size_t kSignatureLen = 64;
constexpr std::size_t kKeyLen = 32;
// The one DER encoding of an Ed25519 SubjectPublicKeyInfo (RFC 8410) ahead of
// its 32 key bytes: SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING }.
constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

// The oldest queued OpenSSL error as text; empties the thread's queue.
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return fmt::format("{}: {}", what, buf.data());
}

// Whether 32 bytes are the encoding of a point of edwards25519, decoded as
// RFC 8032 section 5.1.3 prescribes. OpenSSL does not check this when it
// loads a raw public key, and would then only ever answer "invalid signature".
Result<bool> is_curve_point(std::span<const std::uint8_t, kKeyLen> enc) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return fail(openssl_error("BN_CTX_new"));
  BN_CTX* c = ctx.get();
  BN_CTX_start(c);
  BIGNUM *p = BN_CTX_get(c), *d = BN_CTX_get(c), *y = BN_CTX_get(c), *y2 = BN_CTX_get(c), *u = BN_CTX_get(c),
         *v = BN_CTX_get(c), *x = BN_CTX_get(c), *t = BN_CTX_get(c), *e = BN_CTX_get(c), *one = BN_CTX_get(c);
  if (!one) return fail(openssl_error("BN_CTX_get"));
  const auto arithmetic_failed = [] { return fail(openssl_error("big-number arithmetic failed")); };

  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  if (!BN_set_word(one, 1) || !BN_lshift(p, one, 255) || !BN_sub_word(p, 19) || !BN_set_word(t, 121666) ||
      !BN_mod_inverse(t, t, p, c) || !BN_set_word(d, 121665) || !BN_sub(d, p, d) || !BN_mod_mul(d, d, t, p, c))
    return arithmetic_failed();

  // y is the little-endian number with bit 255 cleared; that bit is the sign of x.
  if (!BN_lebin2bn(enc.data(), static_cast<int>(enc.size()), y)) return arithmetic_failed();
  const bool x0 = BN_is_bit_set(y, 255);
  if (x0 && !BN_clear_bit(y, 255)) return arithmetic_failed();
  if (BN_cmp(y, p) >= 0) return false;

  // u = y^2 - 1, v = d y^2 + 1, candidate x = u v^3 (u v^7)^((p-5)/8).
  //    p = 5 (mod 8), so (p-5)/8 is p >> 3.
  if (!BN_mod_sqr(y2, y, p, c) || !BN_mod_sub(u, y2, one, p, c) || !BN_mod_mul(v, d, y2, p, c) ||
      !BN_mod_add(v, v, one, p, c) || !BN_mod_sqr(t, v, p, c) || !BN_mod_mul(t, t, v, p, c) ||  // t = v^3
      !BN_mod_mul(x, u, t, p, c) ||                                                             // x = u v^3
      !BN_mod_sqr(t, t, p, c) || !BN_mod_mul(t, t, v, p, c) || !BN_mod_mul(t, t, u, p, c) ||     // t = u v^7
      !BN_rshift(e, p, 3) || !BN_mod_exp(t, t, e, p, c) || !BN_mod_mul(x, x, t, p, c))
    return arithmetic_failed();

  // x is a square root of u/v when v x^2 = u, or after a factor sqrt(-1)
  //    when v x^2 = -u; otherwise there is none and this is not a point.
  if (!BN_mod_sqr(t, x, p, c) || !BN_mod_mul(t, t, v, p, c)) return arithmetic_failed();
  if (BN_cmp(t, u) != 0) {
    if (!BN_mod_add(t, t, u, p, c)) return arithmetic_failed();
    if (!BN_is_zero(t)) return false;
    // sqrt(-1) = 2^((p-1)/4); p = 1 (mod 4), so (p-1)/4 is p >> 2.
    BIGNUM* two = y2;
    if (!BN_set_word(two, 2) || !BN_rshift(e, p, 2) || !BN_mod_exp(t, two, e, p, c) || !BN_mod_mul(x, x, t, p, c))
      return arithmetic_failed();
  }

  // x = 0 has no negative form.
  if (BN_is_zero(x) && x0) return false;
  return true;
}

// The Ed25519 public key of a PEM text: label "PUBLIC KEY", no headers, and a
// DER SubjectPublicKeyInfo that is exactly the 44-byte Ed25519 form.
Result<std::unique_ptr<EVP_PKEY, PkeyFree>> parse_public_key(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return fail("PEM text too long");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(openssl_error("BIO_new_mem_buf"));
  char* name_raw = nullptr;
  char* header_raw = nullptr;
  unsigned char* data_raw = nullptr;
  long len = 0;
  const int read = PEM_read_bio(bio.get(), &name_raw, &header_raw, &data_raw, &len);
  std::unique_ptr<char, OpenSslFree> name(name_raw), header(header_raw);
  std::unique_ptr<unsigned char, OpenSslFree> data(data_raw);
  if (read != 1) return fail(openssl_error("no valid PEM block"));
  if (std::string_view(name.get()) != "PUBLIC KEY")
    return fail(fmt::format("PEM label is \"{}\", expected \"PUBLIC KEY\"", name.get()));
  if (header && header.get()[0] != '\0') return fail("PEM block has headers");

  const unsigned char* cursor = data.get();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &cursor, len));
  if (!key) return fail(openssl_error("invalid SubjectPublicKeyInfo"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return fail(fmt::format("not an Ed25519 key: {}", type ? type : "unknown algorithm"));
  }
  const std::span<const std::uint8_t> der(data.get(), static_cast<std::size_t>(len));
  if (der.size() != kSpkiPrefix.size() + kKeyLen || !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin()))
    return fail(fmt::format("Ed25519 SubjectPublicKeyInfo is not in its {}-byte DER form", kSpkiPrefix.size() + kKeyLen));

  const std::span<const std::uint8_t, kKeyLen> raw(der.data() + kSpkiPrefix.size(), kKeyLen);
  if (!TRY(is_curve_point(raw))) return fail("the Ed25519 public key is not a point of the curve");
  return key;
}

// The PEM text as UTF-8. Every failure is also wrapped by the caller.
Result<std::string> pem_text(const PublicKeySource& source) {
  std::string text;
  if (source.kind == PublicKeySource::Kind::PemBase64) {
    auto decoded = TRY_CTX(codec::base64_decode_strict(utils::trim_unicode_whitespace(source.value)),
                           "security-public-key-pem-base64-decode-error");
    text.assign(decoded.begin(), decoded.end());
  } else {
    text.assign(source.value);
  }
  if (auto bad = utils::utf8_error(text)) return fail(Error::msg(bad->describe()).context("security-public-key-pem-utf8-error"));
  return text;
}

}  // namespace

Result<bool> verify_ed25519_signature(std::span<const std::uint8_t> message, std::string_view signature,
                                      const PublicKeySource& public_key) {
  ERR_clear_error();
  const auto sig = TRY_CTX(codec::base64_decode_strict(utils::trim_unicode_whitespace(signature)),
                           "security-ed25519-signature-base64-decode-error");
  if (sig.size() != kSignatureLen)
    return fail(Error::msg(fmt::format("invalid signature length {}, expected {}", sig.size(), kSignatureLen))
                    .context("security-ed25519-signature-parse-error"));

  const std::string pem = TRY_CTX(pem_text(public_key), "security-ed25519-public-key-pem-utf8-error");
  const auto key = TRY_CTX(parse_public_key(pem), "security-ed25519-public-key-parse-error");

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    // Not a verdict on the signature; never let it pass as valid.
    ERR_clear_error();
    return false;
  }
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* msg = message.empty() ? &kEmpty : message.data();
  // OpenSSL checks S < L and recomputes R; anything but 1 is "does not verify".
  const int rc = EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg, message.size());
  ERR_clear_error();
  return rc == 1;
}

Result<bool> verify_ed25519_signature(std::string_view message, std::string_view signature,
                                      const PublicKeySource& public_key) {
  return verify_ed25519_signature(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), signature,
      public_key);
}

}  // namespace quenlo::security
