#include "shell/error_lines.hpp"

#include "utils/log.hpp"

namespace quenlo::shell {

void ErrorLines::write(std::string_view id, std::string text) {
  std::lock_guard lock(mutex_);
  if (repeats_ < UINT64_MAX && !last_text_.empty() && text == last_text_) {
    ++repeats_;
    return;
  }
  flush_locked();
  // Under the lock, so that a count is never written after the next line.
  utils::log::line(utils::log::Level::Error, text);
  last_id_ = std::string(id);
  last_text_ = std::move(text);
}

void ErrorLines::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

void ErrorLines::flush_locked() {
  if (repeats_ == 0) return;
  utils::log::line(utils::log::Level::Error, last_id_ + " repeated " + std::to_string(repeats_) +
                                                 (repeats_ == 1 ? " more time" : " more times"));
  repeats_ = 0;
}

}  // namespace quenlo::shell
