/*
 * Builds, extends and renders errors, and in the checked build aborts when one is lost unread.
 * Error::msg makes the innermost layer and takes a stack if a capture function is installed;
 * context puts further layers in front. A read flag follows the error through copies and moves,
 * and the destructor and move assignment consult it. A dropped error and a failed MUST both end in
 * abort_with, with render supplying the text.
 */
#include "error/error.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace quenlo {
namespace {
std::atomic<StackCaptureFn> g_capture{nullptr};

// Appends text, indenting every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent);
    start = nl + 1;
  }
}

// Writes what went wrong, where, and the error's text, then aborts.
[[noreturn]] void abort_with(std::string_view what, std::source_location where, const std::string& text) noexcept {
  std::string out = fmt::format("{} {}:{} in {}:\n{}\n", what, where.file_name(), where.line(),
                                where.function_name(), text);
  std::fwrite(out.data(), 1, out.size(), stderr);
#if defined(__SANITIZE_ADDRESS__)
  // The stack of the abort: who let the error go.
  __sanitizer_print_stack_trace();
#endif
  std::fflush(stderr);
  std::abort();
}
}  // namespace

void set_stack_capture(StackCaptureFn fn) noexcept { g_capture.store(fn); }

namespace {
// A count rather than a flag, so nested AbandoningFrames keep their effect until the outermost one
// on this thread ends.
thread_local int t_abandoning = 0;
}  // namespace

AbandoningFrames::AbandoningFrames() noexcept { ++t_abandoning; }
AbandoningFrames::~AbandoningFrames() { --t_abandoning; }

namespace detail {
void must_failed(const Error& e, std::source_location where) noexcept {
  abort_with("a call that cannot fail failed at", where, e.render());
}
}  // namespace detail

Error Error::msg(std::string message, std::source_location where) {
  Error e;
  e.layers_.push_back(Layer{std::move(message), nullptr, nullptr});
  if (auto fn = g_capture.load()) e.stack_ = fn();
  e.made_at(where);
  return e;
}

#if defined(QUENLO_CHECKED_ERRORS)
// A copy reads its source and is itself unread; a move hands the duty over.
Error::Error(const Error& other) : layers_(other.layers_), stack_(other.stack_), where_(other.where_) {
  // read_ is not copied: it starts false, so the copy is unread even when its source had been
  // read.
  other.mark_read();
}

Error::Error(Error&& other) noexcept
    : layers_(std::move(other.layers_)),
      stack_(std::move(other.stack_)),
      read_(other.read_.load(std::memory_order_relaxed)),
      where_(other.where_) {
  // unread() needs at least one layer, so an emptied source can be destroyed without aborting.
  other.layers_.clear();
  other.mark_read();
}

Error& Error::operator=(const Error& other) {
  // Goes through a temporary and the move assignment, which marks the source read and still checks
  // the old value of this error.
  if (this != &other) *this = Error(other);
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this == &other) return *this;
  // Must run before layers_ is replaced, while the lost error can still be rendered. Unlike the
  // destructor, this check ignores t_abandoning.
  if (unread()) dropped();
  layers_ = std::move(other.layers_);
  stack_ = std::move(other.stack_);
  read_.store(other.read_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  where_ = other.where_;
  other.layers_.clear();
  other.mark_read();
  return *this;
}

Error::~Error() {
  if (unread() && t_abandoning == 0) dropped();
}

void Error::dropped() const noexcept {
  abort_with("a failed result was dropped unread; it was made at", where_, render());
}

void Error::made_at(std::source_location where) noexcept {
  where_ = where;
  mark_unread();
}
std::source_location Error::where() const noexcept {
  mark_read();
  return where_;
}
#else
void Error::made_at(std::source_location) noexcept {}
std::source_location Error::where() const noexcept { return {}; }
#endif

Error Error::context(std::string message) && {
  layers_.insert(layers_.begin(), Layer{std::move(message), nullptr, nullptr});
  Error e(std::move(*this));
  // The move above carried over the old flag. Without this reset, an error read before it was
  // wrapped could then be dropped unnoticed.
  e.mark_unread();
  return e;
}

Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

std::vector<std::string> Error::chain() const {
  mark_read();
  std::vector<std::string> out;
  out.reserve(layers_.size());
  for (const auto& l : layers_) out.push_back(l.message);
  return out;
}

std::string Error::render() const {
  mark_read();
  // Needs at least one layer, which a moved-from error no longer has.
  std::string out = layers_.front().message;
  const size_t causes = layers_.size() - 1;
  if (causes > 0) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < layers_.size(); ++i) {
      out.push_back('\n');
      if (causes == 1) {
        out += "    ";
        append_indented(out, layers_[i].message, "    ");
      } else {
        // The number takes five columns and ": " two, so later lines of the message are indented
        // by seven. With two causes the numbers are 0 and 1; a single cause gets none.
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, layers_[i].message, "       ");
      }
    }
  }
  if (stack_) {
    out += "\n\nStack backtrace:\n";
    out += stack_->render();
  }
  return out;
}

}  // namespace quenlo
