#pragma once
// Splits a byte stream into lines the way stage programs write progress:
// a line ends at CR, LF, CRLF or LFCR. The splitter reads the caller's
// chunks in place, so a line that a chunk holds whole is copied exactly once,
// from the chunk to where the caller wants it.
#include <cstddef>
#include <string>
#include <string_view>

namespace quenlo::utils::io {

// Longer lines are delivered in pieces so a program that never ends a line
// cannot make the reader grow without bound.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Position of the first CR or LF in `bytes`, or npos.
std::size_t find_line_end(std::string_view bytes) noexcept;

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = kMaxLineBytes);

  // Appends the next complete line to `out` (terminator removed, invalid
  // UTF-8 replaced by U+FFFD); false when more input is needed (or, after
  // end_of_input, when everything has been delivered).
  bool next(std::string& out);

  // The next bytes of the stream, read in place: they must stay valid until
  // next() answers false. Only once next() has answered false (the previous
  // bytes are then consumed).
  void feed(std::string_view bytes);
  // The stream has ended; next() then yields what is left.
  void end_of_input();
  bool at_end() const noexcept { return eof_; }

 private:
  void cut_piece(std::string& out);

  std::size_t max_line_;
  std::string_view unread_;  // of the bytes fed last
  std::string line_;         // a line begun in earlier bytes
  // A terminator that was the last byte fed: the line is complete but the
  // next bytes may start with the other half of a CR/LF pair.
  char held_ = 0;
  bool complete_ = false;    // line_ holds a whole line
  bool ascii_fed_ = false;   // the bytes fed last are all ASCII
  bool eof_ = false;
};

}  // namespace quenlo::utils::io
