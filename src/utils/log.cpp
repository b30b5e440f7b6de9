/*
 * Filters lines against one process-wide atomic threshold and writes what passes to standard
 * error. dropped() builds its text and hands it to line(), which checks the threshold itself. A
 * failed allocation or write loses the line instead of reaching the caller.
 */
#include "utils/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "utils/strings.hpp"

namespace quenlo::utils::log {
namespace {

std::atomic<Level> g_level{Level::Info};

// In the order of Level, since parse_level() turns an index into a Level and line() does the
// reverse. Off has no entry: enabled() refuses it before line() can index with it.
constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

}  // namespace

std::optional<Level> parse_level(std::string_view text) noexcept {
  // No name is longer than five letters, so the copy never leaves the
  // string's own buffer (and cannot throw).
  if (text.size() > 5) return std::nullopt;
  const std::string upper = ascii_upper(text);
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (upper == kNames[i]) return static_cast<Level>(i);
  if (upper == "OFF") return Level::Off;
  return std::nullopt;
}

void set_level(Level level) noexcept { g_level.store(level); }

void set_level(std::string_view configured) noexcept { set_level(parse_level(configured).value_or(Level::Info)); }

bool enabled(Level level) noexcept {
  const Level threshold = g_level.load();
  // With a Warn threshold (3), Error (4) passes and Info (2) does not. Off is the highest value,
  // so it would pass every comparison without its own tests.
  return level != Level::Off && threshold != Level::Off && level >= threshold;
}

void line(Level level, std::string_view text) noexcept {
  if (!enabled(level)) return;
  try {
    std::string out(kNames[static_cast<std::size_t>(level)]);
    out.reserve(out.size() + text.size() + 2);
    out.push_back(' ');
    for (char c : text) out.push_back((static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c);
    out.push_back('\n');
    // One write per line, so lines from several threads do not interleave.
    std::string_view rest = out;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // After a short write the loop goes on with the bytes still unsent.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
  }
}

void dropped(std::string_view id, const Error& error) noexcept {
  ignore_error(error, "gone without by design; the id and the Debug line say so");
  // Tested before line() does so, to spare rendering the error when Debug is off.
  if (!enabled(Level::Debug)) return;
  try {
    line(Level::Debug, std::string(id) + ": " + error.render());
  } catch (...) {
  }
}

}  // namespace quenlo::utils::log
