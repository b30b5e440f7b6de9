/*
 * Feeds hand-assembled bit streams to Inflate64 and compares the decoded bytes, or expects a
 * failure where the stream is broken. Bits assembles a stream, far_copy() and long_match() use it
 * for the long distances and lengths that plain Deflate lacks, and inflate() pulls the output
 * through the decoder. Each case runs with a small and a large output piece, so a match that is
 * interrupted by a full output buffer is covered too.
 */
#include "service/archiver/inflate64.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "service/archiver/support/zip_writer.hpp"
#include "support/failure.hpp"

namespace quenlo::service::archiver {
namespace {

using test_support::random_bytes;

// A Deflate bit stream written by hand: values least significant bit first,
// Huffman codes most significant bit first.
class Bits {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bit((value >> i) & 1);
  }
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  // A symbol of the fixed literal/length code.
  void fixed(int symbol) {
    // The ranges of Deflate's fixed code: 'a' (97) becomes the 8-bit code 0x30 + 97 = 0x91, and
    // symbol 264 the 7-bit code 8.
    if (symbol < 144) code(0x30 + symbol, 8);
    else if (symbol < 256) code(0x190 + symbol - 144, 9);
    else if (symbol < 280) code(symbol - 256, 7);
    else code(0xC0 + symbol - 280, 8);
  }
  // After the last-block flag and block type 0, zero bits pad to a byte boundary, where the length
  // and its complement must start. The length has 16 bits, so data must stay below 65536 bytes.
  void stored(const std::string& data, bool last) {
    put(last ? 1 : 0, 1);
    put(0, 2);
    while (used_ != 0) bit(0);
    put(static_cast<std::uint32_t>(data.size()), 16);
    put(static_cast<std::uint32_t>(data.size()) ^ 0xFFFF, 16);
    // The 32 bits just written end on a byte boundary, so the data can be appended without
    // shifting.
    bytes_ += data;
  }
  std::string done() {
    while (used_ != 0) bit(0);
    return bytes_;
  }

 private:
  void bit(std::uint32_t b) {
    if (used_ == 0) bytes_.push_back('\0');
    bytes_.back() = static_cast<char>(bytes_.back() | (b << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string bytes_;
  // Bits taken in the last byte; 0 means that the next bit opens a new byte.
  int used_ = 0;
};

// A stored block of `history`, then a fixed block copying 10 bytes from `distance` back.
std::string far_copy(const std::string& history, int dist_code, std::uint32_t extra) {
  Bits b;
  b.stored(history, false);
  b.put(1, 1);
  b.put(1, 2);
  b.fixed(264);  // length 10
  b.code(static_cast<std::uint32_t>(dist_code), 5);
  // Codes 30 and 31 carry 14 extra bits above the bases 32769 and 49153. Code 30 with extra 7231
  // gives distance 40000, the very first byte of a 40000-byte history.
  b.put(extra, 14);
  b.fixed(256);
  return b.done();
}

Result<std::string> inflate(const std::string& stream, size_t piece) {
  size_t at = 0;
  Inflate64 inflater([&](std::span<std::uint8_t> out) -> Result<size_t> {
    // Gives 0 once the stream is used up, which is how the decoder learns that a truncated stream
    // has no more input.
    const size_t n = std::min(out.size(), stream.size() - at);
    std::copy_n(stream.data() + at, n, out.data());
    at += n;
    return n;
  });
  std::string out;
  std::string buffer(piece, '\0');
  while (true) {
    const size_t n = TRY(inflater.read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size())));
    // A read of 0 bytes is the end of the output; errors have already left through TRY.
    if (n == 0) return out;
    out.append(buffer, 0, n);
  }
}

struct Case {
  std::string name;
  std::function<std::string()> stream;
  std::optional<std::string> expected;  // nullopt: the stream must fail
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Inflate64Test : public ::testing::TestWithParam<Case> {};

TEST_P(Inflate64Test, DecodesOrRefuses) {
  const Case& c = GetParam();
  const std::string stream = c.stream();
  for (size_t piece : {size_t{7}, size_t{128 * 1024}}) {
    auto got = inflate(stream, piece);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().render();
      EXPECT_TRUE(*got == *c.expected) << "piece " << piece << ": " << got->size() << " bytes";
    } else {
      EXPECT_TRUE(test_support::failed(got)) << "piece " << piece;
    }
  }
}

const std::string kHistory40 = random_bytes(40000, 11);
const std::string kHistory60 = random_bytes(60000, 11);

// One literal and one match make 1 + 1000 bytes of 'a'. With distance 1 the match reads bytes that
// it has itself just written.
std::string long_match() {
  Bits b;
  b.put(1, 1);
  b.put(1, 2);
  b.fixed('a');
  b.fixed(285);    // Deflate64: 3 plus 16 extra bits
  b.put(997, 16);  // length 1000
  b.code(0, 5);    // distance 1
  b.fixed(256);
  return b.done();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Inflate64Test,
    ::testing::Values(
        Case{"length_code_285_has_16_extra_bits", long_match, std::string(1001, 'a')},
        Case{"distance_code_30", [] { return far_copy(kHistory40, 30, 40000 - 32769); },
             kHistory40 + kHistory40.substr(0, 10)},
        Case{"distance_code_31", [] { return far_copy(kHistory60, 31, 60000 - 49153); },
             kHistory60 + kHistory60.substr(0, 10)},
        Case{"distance_before_start", [] { return far_copy("short", 30, 0); }, std::nullopt},
        Case{"truncated", [] { return long_match().substr(0, 3); }, std::nullopt},
        Case{"empty", [] { return std::string(); }, std::nullopt},
        Case{"bad_block_type", [] { return std::string("\x07", 1); }, std::nullopt},
        Case{"stored_length_mismatch",
             [] { return std::string("\x01\x05\x00\x00\x00hello", 10); },
             std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo::service::archiver
