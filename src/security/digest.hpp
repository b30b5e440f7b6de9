#pragma once
// Digests as lower-case hexadecimal, of bytes in memory or fed piece by piece.
#include <memory>
#include <string>
#include <string_view>

namespace quenlo::security {

// SHA-256 of `bytes`, 64 hex digits. A digest over memory fails only when
// OpenSSL cannot allocate: that throws std::bad_alloc rather than giving a
// digest of zeros.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces (a file streamed through a buffer).
// Every OpenSSL call is checked: a failure throws std::bad_alloc, as above.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // 64 hex digits; the stream takes nothing more afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace quenlo::security
