#include "codec_visitors/visitors.hpp"

namespace quenlo::codec_visitors {

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // A sequence broken after k bytes is replaced by one U+FFFD as a whole
    // (its maximal valid prefix); a byte that cannot start one, by its own.
    size_t k = 1;
    if (width != 0) {
      while (k < width && i + k < bytes.size()) {
        const std::uint8_t c = bytes[i + k];
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++k;
      }
    }
    if (width != 0 && k == width) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), width);
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace quenlo::codec_visitors
