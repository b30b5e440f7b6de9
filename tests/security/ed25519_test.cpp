/*
 * Checks Ed25519 signature verification against OpenSSL keys, fixed vectors and hand-built DER,
 * keeping three outcomes apart: true, false for a well-formed signature that does not match, and
 * an error for input that cannot be read. The fixture makes a new key pair for each test, with its
 * PEM text and a signature over one message, and the tests vary one of these at a time. Errors are
 * compared through their chain of codes, outermost first. The signature is decoded before the key,
 * so tests of key errors need a good signature to get that far.
 */
#include "security/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "codec/base64.hpp"

namespace quenlo::security {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lets unique_ptr release OpenSSL keys, so a test that leaves early through a failed ASSERT still
// frees them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// EVP_PKEY_Q_keygen is variadic and the type decides which further arguments it reads: "EC" needs
// a curve name, the ED25519 and X25519 types take none. EXPECT is used because ASSERT cannot
// appear in a function that returns a value.
Pkey generate(const char* type, const char* param = nullptr) {
  Pkey k(param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param) : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  EXPECT_TRUE(k) << type;
  return k;
}

// Takes ownership of the BIO. The data pointer refers to the BIO's own memory and is not
// null-terminated, so the text is copied by length before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return s;
}

std::string public_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
  return bio_text(bio);
}

std::string private_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so its rejection later is due to
  // its kind and not to a missing password.
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  return bio_text(bio);
}

// A PEM block around arbitrary DER, for keys OpenSSL would not write itself.
std::string pem_block(const std::string& label, const Bytes& der) {
  // The base64 goes on one line. The DER used here is 43 to 45 bytes long, which gives 60
  // characters, within the 64 of a PEM line.
  return "-----BEGIN " + label + "-----\n" + codec::base64_encode(der) + "\n-----END " + label + "-----\n";
}

// Puts a fixed 12-byte header before the raw key, 44 bytes in all for a 32-byte key. The header
// does not follow raw.size(), so a key of another length yields DER that contradicts itself, which
// the short-key case relies on.
Bytes spki_of_raw(const Bytes& raw) {
  static constexpr std::uint8_t kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  Bytes der(sizeof kPrefix + raw.size());
  std::copy(std::begin(kPrefix), std::end(kPrefix), der.begin());
  std::copy(raw.begin(), raw.end(), der.begin() + sizeof kPrefix);
  return der;
}

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Two digits make one byte, so "edd3" becomes 0xed, 0xd3. An odd last digit is dropped silently,
  // and stoi throws if a pair does not start with a number.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL then supports
  // only the one-shot EVP_DigestSign, not piecewise updates.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  Bytes sig(64);
  // Goes in as the room available and comes back as the length written, which is 64 for Ed25519.
  std::size_t len = sig.size();
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// A success gives an empty chain, so a case that should have failed is caught by the size
// assertion in the caller, without asking a good result for its error.
std::vector<std::string> chain_of(const Result<bool>& r) {
  if (r) return {};
  return r.error().chain();
}

class Ed25519Test : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so key must stay ahead of pem and
  // signature, pem ahead of pem_b64, and message ahead of signature.
  Pkey key = generate("ED25519");
  std::string pem = public_pem(key.get());
  std::string pem_b64 = codec::base64_encode(pem);
  std::string message = "remote manifest\r\nversion = 1\n";
  std::string signature = codec::base64_encode(sign(key.get(), message));
};

TEST_F(Ed25519Test, ValidSignatureVerifiesWithBothKeyForms) {
  // 64 bytes are 21 groups of three and one byte over: 22 groups of four characters, the last
  // ending in "==".
  EXPECT_EQ(signature.size(), 88u);
  for (const auto& source : {PublicKeySource::pem(pem), PublicKeySource::pem_base64(pem_b64)}) {
    auto r = verify_ed25519_signature(message, signature, source);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_TRUE(*r);
  }
  // Line endings of the PEM text do not matter.
  std::string crlf;
  for (char c : pem) c == '\n' ? crlf += "\r\n" : crlf += c;
  // The first variant lacks the final newline, the second has CRLF throughout.
  for (const std::string& text : {pem.substr(0, pem.size() - 1), crlf}) {
    auto r = verify_ed25519_signature(message, signature, PublicKeySource::pem(text));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_TRUE(*r);
  }
  // The byte-span form and the PEM as bytes, as the configuration keeps it.
  const Bytes msg(message.begin(), message.end()), pem_bytes(pem.begin(), pem.end());
  auto r = verify_ed25519_signature(std::span<const std::uint8_t>(msg), signature,
                                    PublicKeySource::pem(std::span<const std::uint8_t>(pem_bytes)));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE(*r);
}

TEST_F(Ed25519Test, SurroundingWhiteSpaceIsTrimmed) {
  // The last form uses a no-break space and an ideographic space. Both take several bytes in
  // UTF-8, so trimming only ASCII blanks would not be enough.
  for (const std::string& sig : {signature + "\n", " \t" + signature + "\r\n", "\u00a0" + signature + "\u3000"}) {
    auto r = verify_ed25519_signature(message, sig, PublicKeySource::pem_base64("\n" + pem_b64 + "\n"));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_TRUE(*r);
  }
}

TEST_F(Ed25519Test, AnyChangeMakesItFalseNotAnError) {
  std::string flipped = message;
  // Flips one bit: the "o" of "remote" becomes "n".
  flipped[3] ^= 0x01;
  const Pkey other = generate("ED25519");
  const struct {
    std::string msg;
    std::string key_pem;
  } cases[] = {
      {flipped, pem},
      {message + "\n", pem},
      {message.substr(0, message.size() - 1), pem},
      {"", pem},
      {message, public_pem(other.get())},
  };
  for (const auto& c : cases) {
    auto r = verify_ed25519_signature(c.msg, signature, PublicKeySource::pem(c.key_pem));
    // Two separate checks: r says that the inputs could be read, *r is the verdict. A mismatch
    // must show up only in the second.
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_FALSE(*r);
  }
}

TEST_F(Ed25519Test, TamperedSignatureIsFalse) {
  Bytes sig = sign(key.get(), message);
  // S + L, the same scalar unreduced: must not be accepted.
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes unreduced = sig;
  unsigned carry = 0;
  // The scalar S is the second half of the signature, least significant byte first, so the
  // addition runs upwards from index 32. For instance 0xff + 0xed = 0x1ec stores 0xec and carries
  // 1.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = unreduced[32 + i] + order[i] + carry;
    unreduced[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is just above 2^252, so the sum stays under 2^254 and fits the 32 bytes.
  ASSERT_EQ(carry, 0u);
  Bytes bad_r = sig;
  bad_r[0] ^= 0x04;
  Bytes zero(64, 0);
  for (const Bytes& s : {unreduced, bad_r, zero}) {
    auto r = verify_ed25519_signature(message, codec::base64_encode(s), PublicKeySource::pem(pem));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_FALSE(*r);
  }
}

TEST_F(Ed25519Test, SignatureTextErrors) {
  const std::string unpadded = signature.substr(0, signature.size() - 2);
  // Only the ends are trimmed, so a line break inside is an error. The cut at 40 falls between
  // groups of four, which leaves the newline as the only fault.
  const std::string split = signature.substr(0, 40) + "\n" + signature.substr(40);
  const struct {
    std::string sig;
    const char* outer;
  } cases[] = {
      {split, "security-ed25519-signature-base64-decode-error"},
      {unpadded, "security-ed25519-signature-base64-decode-error"},
      {"not base64 at all!", "security-ed25519-signature-base64-decode-error"},
      {"", "security-ed25519-signature-parse-error"},
      {codec::base64_encode(Bytes(63, 7)), "security-ed25519-signature-parse-error"},
      {codec::base64_encode(Bytes(65, 7)), "security-ed25519-signature-parse-error"},
  };
  // An empty text or 63 or 65 encoded bytes is valid base64 of the wrong length, hence a parse
  // error; the other cases fail in the decoding itself.
  for (const auto& c : cases) {
    // A bad key as well: the signature is decoded first.
    auto r = verify_ed25519_signature(message, c.sig, PublicKeySource::pem("garbage"));
    const auto chain = chain_of(r);
    ASSERT_EQ(chain.size(), 2u) << c.sig;
    EXPECT_EQ(chain[0], c.outer) << c.sig;
  }
}

TEST_F(Ed25519Test, KeyTextErrors) {
  // Position 30 is just past the 27 characters of the BEGIN line, so the bad bytes land in the
  // body. 0xff and 0xfe never occur in UTF-8.
  const std::string not_utf8 = pem.substr(0, 30) + "\xff\xfe" + pem.substr(30);
  const struct {
    PublicKeySource source;
    const char* cause;
  } cases[] = {
      {PublicKeySource::pem(not_utf8), "security-public-key-pem-utf8-error"},
      {PublicKeySource::pem_base64(codec::base64_encode(not_utf8)), "security-public-key-pem-utf8-error"},
      {PublicKeySource::pem_base64(pem), "security-public-key-pem-base64-decode-error"},
      {PublicKeySource::pem_base64(pem_b64.substr(0, pem_b64.size() - 1)), "security-public-key-pem-base64-decode-error"},
  };
  for (const auto& c : cases) {
    const auto chain = chain_of(verify_ed25519_signature(message, signature, c.source));
    // The outer code is the same for all of these, the second names the step that failed, and the
    // third is left unchecked.
    ASSERT_EQ(chain.size(), 3u) << c.cause;
    EXPECT_EQ(chain[0], "security-ed25519-public-key-pem-utf8-error");
    EXPECT_EQ(chain[1], c.cause);
  }
}

TEST_F(Ed25519Test, KeysThatAreNotEd25519PublicKeysAreParseErrors) {
  const Pkey p256 = generate("EC", "P-256");
  // X25519 public keys are also 32 bytes long, so length alone does not tell them apart; the
  // algorithm in the key has to be looked at.
  const Pkey x25519 = generate("X25519");
  const Bytes raw_key = [&] {
    Bytes raw(32);
    std::size_t len = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len), 1);
    return raw;
  }();
  // A complete, valid key followed by one more byte: decoding must use up the whole input, not
  // just find a key at its start.
  Bytes with_trailer = spki_of_raw(raw_key);
  with_trailer.push_back(0);
  Bytes y_is_p(32, 0xff);  // 2^255 - 19, not a canonical coordinate
  // Coordinates are stored least significant byte first, so 256 - 19 = 0xed comes at index 0. The
  // 0x7f at index 31 leaves the top bit clear, since that bit holds the sign of x.
  y_is_p[0] = 0xed;
  y_is_p[31] = 0x7f;
  Bytes y_is_two(32, 0);
  y_is_two[0] = 2;  // (4 - 1) / (4d + 1) has no square root
  Bytes negative_zero_x(32, 0);
  negative_zero_x[0] = 1;  // y = 1 gives x = 0, which has no negative form
  negative_zero_x[31] = 0x80;

  const std::pair<const char*, std::string> cases[] = {
      {"certificate label", pem_block("CERTIFICATE", spki_of_raw(raw_key))},
      {"private key", private_pem(key.get())},
      {"P-256 key", public_pem(p256.get())},
      {"X25519 key", public_pem(x25519.get())},
      {"trailing DER byte", pem_block("PUBLIC KEY", with_trailer)},
      {"short key", pem_block("PUBLIC KEY", spki_of_raw(Bytes(31, 1)))},
      {"not PEM", "hello"},
      {"empty", ""},
      {"y = p", pem_block("PUBLIC KEY", spki_of_raw(y_is_p))},
      {"y = 2", pem_block("PUBLIC KEY", spki_of_raw(y_is_two))},
      {"x = -0", pem_block("PUBLIC KEY", spki_of_raw(negative_zero_x))},
  };
  for (const auto& [name, text] : cases) {
    for (const auto& source : {PublicKeySource::pem(text), PublicKeySource::pem_base64(codec::base64_encode(text))}) {
      const auto chain = chain_of(verify_ed25519_signature(message, signature, source));
      // One entry fewer than for unreadable key text: here the text was read, and it is the key
      // inside that is refused.
      ASSERT_EQ(chain.size(), 2u) << name;
      EXPECT_EQ(chain[0], "security-ed25519-public-key-parse-error") << name;
    }
  }
}

// Decoding a point computes a candidate square root that for some keys must still be multiplied by
// the root of -1. A single key takes just one of these paths, hence several fixed and fresh ones.
TEST(Ed25519, CurvePointsOfBothSquareRootBranchesAreAccepted) {
  // The RFC 8032 test vectors 1 and 2, plus the neutral element (y = 1),
  // and keys made now: all decode, so a wrong signature is only false.
  const struct {
    const char* key_hex;
    Bytes message;
    const char* sig_hex;
    bool valid;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
       true},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", {0x72},
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
       true},
      {"0100000000000000000000000000000000000000000000000000000000000000", {0x72},
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
       false},
  };
  for (const auto& c : cases) {
    const std::string pem = pem_block("PUBLIC KEY", spki_of_raw(from_hex(c.key_hex)));
    auto r = verify_ed25519_signature(std::span<const std::uint8_t>(c.message), codec::base64_encode(from_hex(c.sig_hex)),
                                      PublicKeySource::pem(pem));
    // Shows that the key decoded, even for the neutral element, which is paired with the signature
    // of vector 2 and so must give false rather than an error.
    ASSERT_TRUE(r) << c.key_hex << ": " << r.error().render();
    EXPECT_EQ(*r, c.valid) << c.key_hex;
  }
  for (int i = 0; i < 16; ++i) {
    const Pkey k = generate("ED25519");
    const std::string msg = "message " + std::to_string(i);
    auto r = verify_ed25519_signature(msg, codec::base64_encode(sign(k.get(), msg)), PublicKeySource::pem(public_pem(k.get())));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_TRUE(*r);
  }
}

}  // namespace
}  // namespace quenlo::security
