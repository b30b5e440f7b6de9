#pragma once
// What the hand-written text readers (JSON, JSON5) share: how a syntax error
// travels inside a reader and the message it becomes.
#include <cstddef>
#include <fmt/format.h>
#include <string>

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
                      ReadError{e.message, pos});
}

}  // namespace quenlo::codec::detail
