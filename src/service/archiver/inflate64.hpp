#pragma once
// A Deflate64 decoder (ZIP method 9), which zlib does not read: Deflate with a
// 64 KiB window, length code 285 meaning 3 plus 16 extra bits, and distance
// codes 30 and 31. It pulls its input on demand and hands out the output a
// piece at a time, so an entry of any size passes through fixed memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace quenlo::service::archiver {

class Inflate64 {
 public:
  // Fills the span with the next compressed bytes and returns how many; 0 at
  // the end of the input.
  using Source = std::function<Result<size_t>(std::span<std::uint8_t>)>;

  explicit Inflate64(Source source);

  // Up to out.size() decoded bytes; 0 once the last block has ended. A corrupt
  // or truncated stream is an error.
  Result<size_t> read(std::span<std::uint8_t> out);

 private:
  // A canonical Huffman code: counts per length and symbols in code order.
  struct Code {
    std::array<std::uint16_t, 16> count{};
    std::vector<std::uint16_t> symbol;
  };

  Result<std::uint32_t> bits(unsigned n);
  // Reads input until n bits are buffered or the input has ended.
  Result<void> fill(unsigned n);
  Result<int> decode(const Code& code);
  Result<void> start_block();
  Result<void> read_dynamic_codes();
  static Result<void> build(Code& code, const std::uint16_t* lengths, size_t n);
  void put(std::uint8_t byte, std::uint8_t*& out);

  enum class State { header, stored, coded, done };

  Source source_;
  std::vector<std::uint8_t> input_;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  bool input_ended_ = false;
  std::uint64_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;

  State state_ = State::header;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  Code lit_;
  Code dist_;
  std::uint32_t copy_left_ = 0;
  std::uint32_t copy_distance_ = 0;

  std::vector<std::uint8_t> window_;  // the last 64 KiB written
  std::uint32_t window_pos_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace quenlo::service::archiver
