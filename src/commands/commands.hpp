#pragma once
// The IPC command table: every command the web UI may call, in one fixed
// order, and the handler that the shell hands each call to.
#include <memory>
#include <string_view>
#include <vector>

#include "commands/wrapper/start.hpp"
#include "shell/ipc.hpp"

namespace quenlo::commands {

struct CommandEntry {
  std::string_view name;
  Start start;
};

using CommandTable = std::vector<CommandEntry>;

// The table in its fixed order. Built once by the start-up routine.
std::shared_ptr<const CommandTable> build_command_table();

// Exact byte comparison, length first: no trimming, no case folding.
bool same_name(std::string_view a, std::string_view b) noexcept;

// One entry's dispatch: false (the call released unanswered) when the name
// is not the entry's own; true once the command has been started.
bool command_dispatch_entry(const CommandEntry& entry, shell::App& app, shell::Invoke call);

// Hands the call to the first entry carrying its name, front to back. False
// when none does: the call is released and the shell answers it.
bool invoke_handler(const CommandTable& table, shell::App& app, shell::Invoke call);

// The shell's invoke handler over `table`, for `app`.
shell::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandTable> table, shell::App& app);

}  // namespace quenlo::commands
