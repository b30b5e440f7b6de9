#pragma once
// The lines that error reports write on standard error. A report that repeats
// the one just before it (the same id, the same chain) is counted instead of
// written again; the count is written when another report comes, or when the
// app ends. Only the lines are folded: every report still reaches the sink.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quenlo::shell {

class ErrorLines {
 public:
  ErrorLines() = default;
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;
  ~ErrorLines() { flush(); }

  // `text` is the id, then each layer of the chain after ": ".
  void write(std::string_view id, std::string text);
  // Writes the count of the last line's repeats, if any.
  void flush();

 private:
  void flush_locked();

  std::mutex mutex_;
  std::string last_id_;
  std::string last_text_;
  std::uint64_t repeats_ = 0;
};

}  // namespace quenlo::shell
