#pragma once
// What the hand-written text readers (JSON, JSON5) share: how a syntax error
// travels inside a reader and the message it becomes.
#include <cstddef>
#include <fmt/format.h>
#include <algorithm>
#include <string>
#include <string_view>

#include "codec/value.hpp"

namespace quenlo::codec::detail {

// Thrown inside a reader; `offset` is the byte the message points at.
struct SyntaxError {
  std::string message;
  std::size_t offset;
};

// "<message> at line L column C", carrying the ReadError.
inline Error syntax_error(const Document& doc, const SyntaxError& e) {
  const Position pos = doc.position_of(static_cast<std::uint32_t>(e.offset));
  return Error::typed(fmt::format("{} at line {} column {}", e.message, pos.line, pos.column),
                      ReadError{.message = e.message, .position = pos, .path = {}, .syntax = true});
}

// The position, the nesting budget and the error forms both readers share.
// Containers call enter() on their opening byte and leave() after the closing one.
class Cursor {
 protected:
  Cursor(std::string_view s, Document& doc) : s_(s), doc_(doc) {}

  bool eof() const { return i_ >= s_.size(); }
  bool at(char c) const { return !eof() && s_[i_] == c; }
  // The position after the consumed text, or at the next byte.
  [[noreturn]] void error(std::string_view msg) const { throw SyntaxError{std::string(msg), i_}; }
  [[noreturn]] void peek_error(std::string_view msg) const {
    throw SyntaxError{std::string(msg), std::min(s_.size(), i_ + 1)};
  }
  void enter() {
    if (beyond_max_depth(++depth_)) peek_error(recursion_limit_exceeded);
    ++i_;
  }
  void leave() {
    ++i_;
    --depth_;
  }

  std::string_view s_;
  Document& doc_;
  std::size_t i_ = 0;

 private:
  std::size_t depth_ = 0;  // containers open
};

}  // namespace quenlo::codec::detail
