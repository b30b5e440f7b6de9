/*
 * Decodes a Deflate64 stream incrementally. Reading runs a state machine: a block header selects
 * stored bytes or Huffman codes, the block's symbols become literals or back-references, and the
 * end of a block leads to the next header or to the end. Input passes through a bit buffer, lowest
 * bit first, that all parsing steps share. Each output byte also enters a circular window, from
 * which back-references are copied. Because all of this state lives in the object, a read may stop
 * anywhere, even inside a copy, and the next one resumes there.
 */
#include "service/archiver/inflate64.hpp"

#include <algorithm>
#include <utility>

namespace quenlo::service::archiver {
namespace {

// Equals the longest distance: code 31 gives 49153 plus at most 16383, which is 65536.
constexpr std::uint32_t kWindow = 64 * 1024;
constexpr size_t kInputChunk = 64 * 1024;

// Length symbols 257..285; Deflate64's 285 is 3 plus 16 extra bits, not 258.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance codes 0..31; 30 and 31 reach back up to 64 KiB.
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block sends the lengths of its code-length code; entries it leaves
// out at the end stay zero.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

Inflate64::Inflate64(Source source) : source_(std::move(source)), input_(kInputChunk), window_(kWindow) {}

// Running out of input is not an error here, because decode() asks for 15 bits even when the last
// code is shorter. Callers compare bit_count_ with what they really need. Requests are at most 16
// bits, so whole bytes always fit in the 64-bit buffer.
Result<void> Inflate64::fill(unsigned n) {
  while (bit_count_ < n) {
    if (in_pos_ == in_end_) {
      if (input_ended_) return {};
      in_pos_ = 0;
      in_end_ = TRY(source_(std::span(input_)));
      // Remembered, so the source is not called again after it has reported its end.
      input_ended_ = in_end_ == 0;
      continue;
    }
    bit_buffer_ |= static_cast<std::uint64_t>(input_[in_pos_++]) << bit_count_;
    bit_count_ += 8;
  }
  return {};
}

// Zero bits are allowed and give 0, which the codes without extra bits rely on.
Result<std::uint32_t> Inflate64::bits(unsigned n) {
  TRY(fill(n));
  if (bit_count_ < n) return fail("deflate64-truncated");
  const auto value = static_cast<std::uint32_t>(bit_buffer_ & ((std::uint64_t{1} << n) - 1));
  bit_buffer_ >>= n;
  bit_count_ -= n;
  return value;
}

// Lengths must be below 16, and a length of 0 means the symbol is unused.
Result<void> Inflate64::build(Code& code, const std::uint16_t* lengths, size_t n) {
  code.count.fill(0);
  for (size_t i = 0; i < n; ++i) ++code.count[lengths[i]];
  if (code.count[0] == n) {
    code.symbol.clear();
    return {};  // no codes: any use of it is an error
  }
  int left = 1;
  for (size_t len = 1; len < 16; ++len) {
    // Counts the codes still free at each length. Two codes of length 1 leave 2 - 2 = 0, so one
    // more of length 2 gives -1 and is refused. Leftover codes are accepted; decode() fails if the
    // stream uses one.
    left = (left << 1) - code.count[len];
    if (left < 0) return fail("deflate64-oversubscribed-code");
  }
  std::array<std::uint16_t, 16> offset{};
  // Each length's symbols start after those of all shorter lengths. Filling in symbol order then
  // gives the canonical order that decode() indexes.
  for (size_t len = 1; len < 15; ++len) offset[len + 1] = static_cast<std::uint16_t>(offset[len] + code.count[len]);
  code.symbol.assign(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (lengths[i] != 0) code.symbol[offset[lengths[i]]++] = static_cast<std::uint16_t>(i);
  return {};
}

Result<int> Inflate64::decode(const Code& code) {
  TRY(fill(15));  // the longest code, or what is left of the input
  int value = 0;  // the bits read so far, first bit highest
  int first = 0;  // the first code of the current length
  int index = 0;  // where the current length's symbols start
  for (unsigned len = 1; len < 16; ++len) {
    if (len > bit_count_) return fail("deflate64-truncated");
    value |= static_cast<int>((bit_buffer_ >> (len - 1)) & 1);
    const int count = code.count[len];
    // Codes of one length are consecutive numbers from first. In the fixed literal code, 24 codes
    // have length 7, so at length 8 first is (0 + 24) << 1 = 48 and index is 24; the bits
    // 00110000, which are 48, select symbol[24], the literal 0.
    if (value - count < first) {
      bit_buffer_ >>= len;
      bit_count_ -= len;
      return code.symbol[static_cast<size_t>(index + (value - first))];
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return fail("deflate64-invalid-code");
}

Result<void> Inflate64::read_dynamic_codes() {
  const std::uint32_t nlen = TRY(bits(5)) + 257;
  const std::uint32_t ndist = TRY(bits(5)) + 1;
  const std::uint32_t ncode = TRY(bits(4)) + 4;
  if (nlen > 286) return fail("deflate64-bad-counts");
  std::uint16_t lengths[286 + 32] = {};
  for (std::uint32_t i = 0; i < ncode; ++i) lengths[kCodeLengthOrder[i]] = static_cast<std::uint16_t>(TRY(bits(3)));
  Code lencode;
  TRY(build(lencode, lengths, 19));
  std::uint32_t at = 0;
  // The array is reused, since lencode already holds its own tables. Literal and distance lengths
  // form one sequence, so a repeat may run from the first into the second.
  while (at < nlen + ndist) {
    const int symbol = TRY(decode(lencode));
    if (symbol < 16) {
      lengths[at++] = static_cast<std::uint16_t>(symbol);
      continue;
    }
    std::uint16_t repeated = 0;
    std::uint32_t times = 0;
    if (symbol == 16) {
      if (at == 0) return fail("deflate64-repeat-without-length");
      repeated = lengths[at - 1];
      times = 3 + TRY(bits(2));
    } else if (symbol == 17) {
      times = 3 + TRY(bits(3));
    } else {
      times = 11 + TRY(bits(7));
    }
    if (at + times > nlen + ndist) return fail("deflate64-too-many-lengths");
    while (times-- > 0) lengths[at++] = repeated;
  }
  // Symbol 256 is the only way out of a coded block, so a code without it could never end.
  if (lengths[256] == 0) return fail("deflate64-no-end-code");
  TRY(build(lit_, lengths, nlen));
  TRY(build(dist_, lengths + nlen, ndist));
  return {};
}

Result<void> Inflate64::start_block() {
  last_block_ = TRY(bits(1)) == 1;
  switch (TRY(bits(2))) {
    case 0: {
      // The buffer is filled in whole bytes, so the remainder is the unread part of the current
      // byte: with 13 bits buffered, 5 are dropped and the next whole byte is kept.
      bit_buffer_ >>= bit_count_ % 8;  // to the byte boundary
      bit_count_ -= bit_count_ % 8;
      const std::uint32_t len = TRY(bits(16));
      const std::uint32_t nlen = TRY(bits(16));
      // The second field must be the complement of the first: 0x0005 is followed by 0xFFFA.
      if ((len ^ 0xFFFF) != nlen) return fail("deflate64-bad-stored-length");
      stored_left_ = len;
      state_ = State::stored;
      return {};
    }
    case 1: {
      std::uint16_t lengths[288 + 32];
      std::fill_n(lengths, 144, 8);
      std::fill_n(lengths + 144, 112, 9);
      std::fill_n(lengths + 256, 24, 7);
      std::fill_n(lengths + 280, 8, 8);
      std::fill_n(lengths + 288, 32, 5);
      TRY(build(lit_, lengths, 288));
      TRY(build(dist_, lengths + 288, 32));
      state_ = State::coded;
      return {};
    }
    case 2:
      TRY(read_dynamic_codes());
      state_ = State::coded;
      return {};
    default:
      return fail("deflate64-bad-block-type");
  }
}

// Window and output advance together, so later references can reach bytes the caller has already
// taken away.
void Inflate64::put(std::uint8_t byte, std::uint8_t*& out) {
  window_[window_pos_] = byte;
  window_pos_ = (window_pos_ + 1) % kWindow;
  ++written_;
  *out++ = byte;
}

Result<size_t> Inflate64::read(std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  std::uint8_t* const end = p + out.size();
  while (p < end) {
    // A pending copy comes before any new symbol and before the done state, since a match can be
    // longer than the caller's span.
    if (copy_left_ > 0) {
      const std::uint32_t n = std::min<std::uint32_t>(copy_left_, static_cast<std::uint32_t>(end - p));
      // One byte at a time, because source and target may overlap: distance 1 repeats the last
      // byte. Adding kWindow keeps the unsigned index from wrapping below zero.
      for (std::uint32_t i = 0; i < n; ++i) put(window_[(window_pos_ + kWindow - copy_distance_) % kWindow], p);
      copy_left_ -= n;
      continue;
    }
    switch (state_) {
      case State::done:
        return static_cast<size_t>(p - out.data());
      case State::header:
        TRY(start_block());
        break;
      case State::stored:
        if (stored_left_ == 0) {
          state_ = last_block_ ? State::done : State::header;
          break;
        }
        put(static_cast<std::uint8_t>(TRY(bits(8))), p);
        --stored_left_;
        break;
      case State::coded: {
        const int symbol = TRY(decode(lit_));
        if (symbol < 256) {
          put(static_cast<std::uint8_t>(symbol), p);
        } else if (symbol == 256) {
          state_ = last_block_ ? State::done : State::header;
        } else {
          const int at = symbol - 257;
          if (at >= 29) return fail("deflate64-bad-length-code");
          const std::uint32_t length = kLengthBase[at] + TRY(bits(kLengthExtra[at]));
          const int dsym = TRY(decode(dist_));
          if (dsym >= 32) return fail("deflate64-bad-distance-code");
          const std::uint32_t distance = kDistBase[dsym] + TRY(bits(kDistExtra[dsym]));
          // Before the window has filled, a larger distance would read bytes that were never
          // written.
          if (distance > written_ || distance > kWindow) return fail("deflate64-distance-too-far");
          copy_left_ = length;
          copy_distance_ = distance;
        }
        break;
      }
    }
  }
  return static_cast<size_t>(p - out.data());
}

}  // namespace quenlo::service::archiver
