#include "error/error.hpp"

#include <atomic>
#include <fmt/format.h>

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
}  // namespace

void set_stack_capture(StackCaptureFn fn) noexcept { g_capture.store(fn); }

Error Error::msg(std::string message) {
  Error e;
  e.layers_.push_back(Layer{std::move(message), nullptr, nullptr});
  if (auto fn = g_capture.load()) e.stack_ = fn();
  return e;
}

Error Error::context(std::string message) && {
  layers_.insert(layers_.begin(), Layer{std::move(message), nullptr, nullptr});
  return std::move(*this);
}

Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  out.reserve(layers_.size());
  for (const auto& l : layers_) out.push_back(l.message);
  return out;
}

std::string Error::render() const {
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
