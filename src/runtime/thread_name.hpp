#pragma once
// Logical thread names. The system keeps only 15 bytes of a name, so the full
// name lives in a thread-local of our own; the system name is set too, cut to
// fit, for debuggers and `top -H`.
#include <string>

namespace quenlo::runtime {

// Names the calling thread (logical name and, truncated, the system name).
void set_thread_name(std::string name);
// The calling thread's logical name; empty when it was never named.
const std::string& thread_name();

namespace detail {
// Sets only the logical name. The main thread uses it: its system name is the
// process name that tools such as ps show.
void set_logical_thread_name(std::string name);
}  // namespace detail

}  // namespace quenlo::runtime
