#pragma once
// Splits a byte stream into lines the way stage programs write progress:
// a line ends at CR, LF, CRLF or LFCR. The splitter reads the caller's
// chunks in place: a line that a chunk holds whole is shown where it lies,
// or copied exactly once, from the chunk to where the caller wants it.
#include <cstddef>
#include <span>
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
  // The same line as a view: into the bytes fed when the line lies there
  // whole and is valid text, otherwise into the splitter. A view into the
  // splitter is valid until the next call of next(), next_view() or feed();
  // one into the fed bytes as long as those bytes.
  bool next_view(std::string_view& line);
  // Writes to `room`, in order, the lines that lie whole and in plain ASCII
  // in the bytes fed, as next_view() would show them, until `room` is full;
  // stops early at the first line that next_view() must deal with (or at
  // the end of the bytes): call next_view() then, and this again. Returns
  // how many it wrote. Short lines cost a few instructions each this way.
  std::size_t take_views(std::span<std::string_view> room);

  // The next bytes of the stream, read in place: they must stay valid until
  // next() answers false. Only once next() has answered false (the previous
  // bytes are then consumed).
  void feed(std::string_view bytes);
  // The stream has ended; next() then yields what is left.
  void end_of_input();
  bool at_end() const noexcept { return eof_; }

 private:
  std::string_view cut_piece();
  std::string_view text_of(std::string_view bytes);
  void drop_shown();

  std::size_t max_line_;
  std::string_view unread_;  // of the bytes fed last
  std::string line_;         // a line begun in earlier bytes
  // A terminator that was the last byte fed: the line is complete but the
  // next bytes may start with the other half of a CR/LF pair.
  char held_ = 0;
  bool complete_ = false;    // line_ holds a whole line
  bool eof_ = false;
  // Of line_, what the last view showed and the next call drops: npos for
  // the whole line.
  std::size_t shown_ = 0;
  std::string lossy_;  // a line with invalid UTF-8, repaired
};

}  // namespace quenlo::utils::io
