/*
 * Routes a web UI call to its command by walking the table front to back and starting the first
 * entry whose name matches. The call is moved along the chain, from the shell's handler through
 * the table search to the entry, so each stage must finish reading it before passing it on. A
 * false result means no command took the call; true means it was started or rejected here.
 */
#include <cstring>
#include <exception>

#include "commands/commands.hpp"
#include "commands/wrapper/wrapper.hpp"
#include "runtime/panic.hpp"

namespace quenlo::commands {

bool same_name(std::string_view a, std::string_view b) noexcept {
  // The empty test keeps memcmp from receiving the null pointer that an empty view may hold.
  // Lengths are equal by then, so "ab" against "abc" fails before any byte is read, and "Ab"
  // against "ab" fails in the comparison.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool command_dispatch_entry(const CommandEntry& entry, shell::App& app, shell::Invoke call) {
  if (!same_name(entry.name, call.cmd)) return false;
  // Copied before the call is moved away below; the catch block needs it to answer and can no
  // longer rely on the call's own.
  const shell::Reply reply = call.reply;
  try {
    entry.start(entry.name, app, std::move(call));
  } catch (...) {
    // Starting failed (no memory for the task): the call still gets an answer.
    detail::reject_after_panic(reply, entry.name, std::current_exception());
  }
  // Also reached after a failed start, since the rejection has already answered the call and false
  // would report it as unmatched.
  return true;
}

bool invoke_handler(const CommandTable& table, shell::App& app, shell::Invoke call) {
  // The call is moved only on the match, and the loop returns at once, so no later row reads a
  // moved-from name. With two rows of the same name, the later one is never reached.
  for (const auto& entry : table)
    if (same_name(entry.name, call.cmd)) return command_dispatch_entry(entry, app, std::move(call));
  return false;
}

shell::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandTable> table, shell::App& app) {
  // The handler shares ownership of the table, so the rows live as long as it does, but it holds
  // the app by reference: the app must outlive the handler. The table pointer is dereferenced on
  // every call without a test and must not be null.
  return [table = std::move(table), &app](shell::Invoke call) { return invoke_handler(*table, app, std::move(call)); };
}

}  // namespace quenlo::commands
