/*
 * Captures the call stack for new errors and turns it into text on demand. install_stack_capture
 * hands capture to the error type; capture yields a BoostStack holding raw frames, or null when
 * capture is off or fails. Its render resolves the frames, drops the leading ones that belong to
 * the capture itself, and passes the rest to render_frames, which numbers and escapes them.
 */
#include "features/analytics/stack.hpp"

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include <boost/stacktrace.hpp>

#include "error/error.hpp"

namespace quenlo::features::analytics::stack {
namespace {

// Frames of the capture itself and of the error constructors: the stack that
// a report shows starts where the error was made.
bool is_capture_machinery(std::string_view name) {
  // Matched against the start of the resolved name, so a renamed namespace or error constructor
  // must be changed here too, or its frames show up in reports.
  static constexpr std::string_view prefixes[] = {
      "boost::stacktrace::",  "quenlo::features::analytics::stack::", "quenlo::Error::msg(",
      "quenlo::Error::typed<", "quenlo::fail(",
  };
  for (std::string_view p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

class BoostStack final : public CapturedStack {
 public:
  explicit BoostStack(boost::stacktrace::stacktrace trace) : trace_(std::move(trace)) {}

  std::string render() const override {
    std::vector<RenderFrame> frames;
    frames.reserve(trace_.size());
    // Only the unbroken run at the top is dropped; a frame with such a name further down stays.
    // File and line are looked up after this test, so dropped frames don't cost that search.
    bool leading = true;
    for (const auto& f : trace_) {
      RenderFrame r;
      r.address = reinterpret_cast<std::uintptr_t>(f.address());
      r.name = f.name();
      if (leading && is_capture_machinery(r.name)) continue;
      leading = false;
      r.file = f.source_file();
      r.line = f.source_line();
      frames.push_back(std::move(r));
    }
    return render_frames(frames);
  }

 private:
  boost::stacktrace::stacktrace trace_;
};

bool enabled() {
  // Read once; the process keeps the answer.
  static const bool on = backtrace_enabled_by(std::getenv(kBacktraceVariable));
  return on;
}

std::shared_ptr<const CapturedStack> capture() {
  if (!enabled()) return nullptr;
  try {
    return std::make_shared<BoostStack>(boost::stacktrace::stacktrace());
  } catch (...) {
    return nullptr;  // no stack rather than no error
  }
}

}  // namespace

// Only null and exactly "0" mean off; "00" and "false" switch capture on.
bool backtrace_enabled_by(const char* value) { return value != nullptr && std::string_view(value) != "0"; }

void install_stack_capture() { set_stack_capture(&capture); }

// "run(int)" becomes "run$LP$int$RP$".
std::string escape_symbol(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '(': out += "$LP$"; break;
      case ')': out += "$RP$"; break;
      // Line breaks cannot occur in a symbol; keep one line per frame anyway.
      case '\n': out += "$u20$"; break;
      case '\r': out += "$u20$"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string render_frames(std::span<const RenderFrame> frames) {
  std::string out;
  std::size_t number = 0;
  for (const RenderFrame& f : frames) {
    // Numbers count the frames passed in, so they start at 0 even when render dropped some.
    out += fmt::format("{:>4}: {:#x} - {}\n", number++, f.address,
                       f.name.empty() ? std::string("<unknown>") : escape_symbol(f.name));
    if (!f.file.empty()) {
      out += "             at ";
      for (char c : f.file) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
      if (f.line != 0) out += fmt::format(":{}", f.line);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace quenlo::features::analytics::stack
