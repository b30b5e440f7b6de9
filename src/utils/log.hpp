#pragma once
// Lines on standard error, filtered by the level the configuration's
// `[logging]` section names. The program keeps no log file: this is for a
// person or a script watching the process.
#include <cstdint>
#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::utils::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// "trace", "debug", "info", "warn", "error" or "off", in any case; nothing
// for another text.
std::optional<Level> parse_level(std::string_view text) noexcept;

// The lowest level written; Off writes nothing. Info until set.
void set_level(Level level) noexcept;
// The level named by a configuration's text; an unknown text keeps errors
// visible (Info), so a typo cannot hide why the program does not work.
void set_level(std::string_view configured) noexcept;
bool enabled(Level level) noexcept;

// Writes "<LEVEL> <text>" and a line break to standard error in one write,
// when `level` is enabled. Control characters in `text` become spaces, so
// the line stays one line and cannot steer a terminal.
void line(Level level, std::string_view text) noexcept;

// A failure the program goes on without by design, neither returned nor
// reported: a Debug line "<id>: <the error's chain>".
void dropped(std::string_view id, const Error& error) noexcept;

}  // namespace quenlo::utils::log
