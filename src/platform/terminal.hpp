#pragma once
// The desktop's terminal, started detached: it runs until the user closes it,
// in a session of its own, so the application never waits for it.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quenlo::platform::terminal {

// Debian's alternative for the desktop's terminal.
inline constexpr const char* kProgram = "x-terminal-emulator";
// How long a start is watched for an immediate failure.
inline constexpr std::chrono::milliseconds kStartGrace{500};

// Starts `program` (looked up on PATH) in a new session, with its standard
// streams on /dev/null and no other descriptor of ours. True when it is still
// running after `grace` or exited with status 0 within it; false when it
// ended within it otherwise; an error when it could not be started. A child
// still running is reaped in the background when it ends. `pid`, when given,
// receives the child's id.
Result<bool> start_detached(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds grace, pid_t* pid = nullptr);

// Blocking.
Result<bool> open_terminal();

}  // namespace quenlo::platform::terminal
