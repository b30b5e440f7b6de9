#pragma once
// Reads frames out of a rendered stack, one match of the frame pattern each.
#include <optional>
#include <string>
#include <string_view>

#include "stacktrace_parser/core.hpp"

namespace re2 {
class RE2;
}

namespace quenlo::stacktrace_parser {

// The compiled frame pattern, built on first use and shared by the process.
// Groups: addr_old, symbol, addr_new, path, lineno, colno.
const re2::RE2& parser_regex();

class FrameIter {
 public:
  // The text must outlive the iterator.
  explicit FrameIter(std::string_view text);

  // The next frame, or nothing when the text holds no further match.
  std::optional<Frame> next();

 private:
  std::string_view text() const { return owned_ ? std::string_view(*owned_) : borrowed_; }

  std::string_view borrowed_;
  std::optional<std::string> owned_;  // a repaired copy when the text is not valid UTF-8
  std::size_t pos_ = 0;
  std::optional<Address> last_addr_;
};

}  // namespace quenlo::stacktrace_parser
