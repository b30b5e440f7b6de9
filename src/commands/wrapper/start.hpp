#pragma once
// What a row of the command table holds: the start of its command's work.
// Light on purpose: each feature declares its rows with it, and the table
// includes those declarations only.
#include <functional>
#include <string_view>

#include "shell/fwd.hpp"
#include "shell/ipc.hpp"

namespace quenlo::commands {

// Starts the work of a call whose name is the entry's own. Runs on the main
// thread and must not wait for anything.
using Start = std::function<void(std::string_view name, shell::App& app, shell::Invoke call)>;

// The row of a command whose body is not built yet: it answers the failure
// text "command-not-built <name>".
Start not_built();

}  // namespace quenlo::commands
