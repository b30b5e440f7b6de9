#pragma once
// Stack capture for error chains. Capture is switched on for the process by
// the environment variable QUENLO_BACKTRACE (any value but "0"), read once at
// the first capture. A chain records raw addresses when it is created; names
// and source lines are looked up only when an error event renders the stack.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quenlo::features::analytics::stack {

inline constexpr const char* kBacktraceVariable = "QUENLO_BACKTRACE";

// Whether a value of QUENLO_BACKTRACE switches capture on (null: unset).
bool backtrace_enabled_by(const char* value);

// Installs the capture into the error type. Safe to call more than once.
void install_stack_capture();

// One symbolised frame, as the renderer takes it.
struct RenderFrame {
  std::uintptr_t address = 0;
  std::string name;       // empty: unknown
  std::string file;       // empty: unknown
  std::size_t line = 0;   // 0: unknown
};

// A symbol as the frame grammar can carry it: characters that the grammar
// refuses are written as escapes that the parser decodes back.
std::string escape_symbol(std::string_view name);

// The stack text, innermost frame first: "N: 0xADDR - symbol", and when the
// source is known an indented "at file:line" line.
std::string render_frames(std::span<const RenderFrame> frames);

}  // namespace quenlo::features::analytics::stack
