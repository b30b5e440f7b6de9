#pragma once
// Panics: failures that end a task's work and that no caller receives (an
// exception escaping a spawned task, a broken invariant). They go to one
// process-wide hook; the process carries on.
#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace quenlo::runtime {

// What the hook receives. Values that are not known carry fixed stand-ins:
// message "unknown_panic" (the payload was not a text), file
// "unknown_location" with line and column 0, thread name "_unknown".
struct PanicInfo {
  std::string thread_name;
  std::string message;
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the hook; an empty function restores the default one.
void set_panic_hook(PanicHook hook);
// The hook installed now (the default one when none was set), so that a new
// hook can call the previous one.
PanicHook panic_hook();
// Writes "thread '<name>' panicked at <file>:<line>:<column>:\n<message>\n" to
// stderr (without " at ..." when the location is unknown).
void default_panic_hook(const PanicInfo& info);

// Describes an escaped exception: its what() is the message; a Panic also
// carries where it was raised.
PanicInfo panic_info(std::exception_ptr error);
// Hands an escaped exception to the hook, on the calling thread. Never throws.
void report_panic(std::exception_ptr error) noexcept;

// The exception of a broken invariant; remembers where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where);
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Throws a Panic located at the caller.
[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

}  // namespace quenlo::runtime
