/*
 * Converts between bytes and Base64 text in two forms: the standard alphabet with padding and the
 * URL-safe one without. Both share one decoder and one encoder, which take the alphabet and the
 * padding rule as arguments. Decoding looks symbols up in tables built at compile time, handles
 * full quads in a fast loop, then checks the final group for padding, length and leftover bits
 * before its bytes are added.
 */
#include "codec/base64.hpp"

#include <array>
#include <fmt/format.h>

namespace quenlo::codec {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

// With 256 entries an unsigned byte can index without a range check. Symbols map to 0 to 63, so
// 0xff cannot clash; "=" is in neither alphabet and stays invalid.
constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::unexpected<Error> invalid_byte(std::size_t offset, unsigned char b) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", b, offset));
}

// Every quad but the last must be four symbols; the last (one to four bytes)
// carries the padding and the trailing bits, so it is checked on its own.
// Errors name the first fault in text order.
Result<std::vector<std::uint8_t>> decode(std::string_view in, const Table& table, bool padded) {
  const std::size_t rem = in.size() % 4;
  // No complete text has this length. A foreign last byte is named at once: "QQ==" plus a line
  // feed reports symbol 10 at offset 4, not the "=" at offset 2.
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(in.back());
    if (last != kPad && table[last] == kInvalid) return invalid_byte(in.size() - 1, last);
  }
  std::size_t body = in.size() - rem;
  // The last full quad may hold padding, so it is left for the tail: 8 symbols give a body of 4,
  // as do 6. The size test keeps empty input from wrapping below zero.
  if (rem == 0 && body >= 4) body -= 4;

  std::vector<std::uint8_t> out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if (table[b] == kInvalid) return invalid_byte(i + k, b);
      n = (n << 6) | table[b];
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }

  std::size_t morsels = 0, pads = 0, first_pad = 0;
  std::uint8_t values[4] = {};
  unsigned char last_symbol = 0;
  for (std::size_t k = body; k < in.size(); ++k) {
    const auto b = static_cast<unsigned char>(in[k]);
    if (b == kPad) {
      // Even one byte takes two symbols, so "=" cannot be first or second in the group.
      if (k - body < 2) return invalid_byte(k, b);
      if (pads++ == 0) first_pad = k;
      continue;
    }
    // A symbol after padding is blamed on the first "=", which came too early.
    if (pads > 0) return invalid_byte(first_pad, kPad);
    if (table[b] == kInvalid) return invalid_byte(k, b);
    last_symbol = b;
    values[morsels++] = table[b];
  }
  // A lone symbol carries 6 bits, less than a byte: "QUJDQ" fails with length 5.
  if (!in.empty() && morsels < 2) return fail(fmt::format("Invalid input length: {}", body + morsels));
  // With padding the group must fill up to four, so "QQ=" fails; without it a single "=" is
  // refused.
  if (padded ? (pads + morsels) % 4 != 0 : pads > 0) return fail("Invalid padding");

  std::uint32_t n = 0;
  for (std::size_t k = 0; k < morsels; ++k) n |= std::uint32_t{values[k]} << (26 - 6 * k);
  const std::size_t bytes = morsels * 6 / 8;
  // Marks the bits that become output. Zero bytes is handled apart because shifting a 32-bit value
  // by 32 is undefined. "QQ==" gives 0x41000000 under mask 0xff000000 and passes; "QR==" gives
  // 0x41100000, whose extra bit is rejected.
  const std::uint32_t used = bytes == 0 ? 0 : ~std::uint32_t{0} << (32 - 8 * bytes);
  if ((n & ~used) != 0)
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels - 1));
  for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
  return out;
}

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool padded) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(n >> s) & 63]);
  }
  const std::size_t left = in.size() - i;
  // One byte left gives two symbols and two pads, two bytes give three and one. Missing low bits
  // are zero, as the decoder demands: 0x41 becomes "QQ".
  if (left > 0) {
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    if (left == 2) n |= std::uint32_t{in[i + 1]} << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (left == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (padded) out.append(3 - left, kPad);
  }
  return out;
}

// A view without a copy, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) { return decode(text, kStandardTable, true); }
std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64_encode(std::string_view bytes) { return encode(as_bytes(bytes), kStandard, true); }

Result<std::vector<std::uint8_t>> base64url_decode_strict(std::string_view text) { return decode(text, kUrlSafeTable, false); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64url_encode(std::string_view bytes) { return encode(as_bytes(bytes), kUrlSafe, false); }

}  // namespace quenlo::codec
