#pragma once
// Splits a byte stream into lines the way stage programs write progress:
// a line ends at CR, LF, CRLF or LFCR. The splitter owns the read buffer so
// each line is copied exactly once, from the buffer into its own string.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenlo::utils::io {

inline constexpr std::size_t kReadBufferSize = 8192;
// Longer lines are delivered in pieces so a program that never ends a line
// cannot make the reader grow without bound.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Position of the first CR or LF in `bytes`, or npos.
std::size_t find_line_end(std::string_view bytes) noexcept;

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t read_buffer_size = kReadBufferSize,
                        std::size_t max_line_bytes = kMaxLineBytes);

  // The next complete line (terminator removed, invalid UTF-8 replaced by
  // U+FFFD), or nothing when more input is needed (or, after end_of_input,
  // when everything has been delivered).
  std::optional<std::string> next();

  // Where the next read goes. Valid only once next() has answered nothing;
  // the previous chunk is then fully consumed.
  std::span<char> read_space();
  // `n` bytes (n > 0) were written at the start of read_space().
  void commit(std::size_t n);
  // The stream has ended; next() then yields what is left.
  void end_of_input();
  bool at_end() const noexcept { return eof_; }

 private:
  std::string take_line();
  std::string cut_piece();

  std::size_t buffer_size_;
  std::size_t max_line_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;  // first unread byte
  std::size_t end_ = 0;  // end of the bytes read
  std::string line_;
  // A terminator that was the last byte of a chunk: the line is complete but
  // the next chunk may start with the other half of a CR/LF pair.
  char held_ = 0;
  bool complete_ = false;  // line_ holds a whole line
  bool eof_ = false;
};

}  // namespace quenlo::utils::io
