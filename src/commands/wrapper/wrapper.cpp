/*
 * Builds the failure texts a rejected call is answered with, and holds the untemplated steps that
 * the parameter slots and command tasks in the header share. The cause builders give only the
 * inner reason, which invalid_args_text wraps: a missing `id` of `open` reads "invalid args `id`
 * for command `open`: command open missing required key id". Slots call find_arg before decoding,
 * while reject_after_panic runs once a body or its answer has thrown.
 */
#include "commands/wrapper/wrapper.hpp"

#include <cstring>

#include "runtime/scope.hpp"

namespace quenlo::commands {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(cause);
  return text;
}

std::string missing_key_cause(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

std::string bytes_payload_cause(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" expected a value for key ").append(key).append(
      " but the IPC call used a bytes payload");
  return text;
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  std::string text = "state not managed for field `";
  text.append(key).append("` on command `").append(command).append("`");
  text += ". You must register the state with `App::manage()` before using this command";
  return text;
}

std::string not_built_text(std::string_view command) {
  std::string text = "command-not-built ";
  text.append(command);
  return text;
}

std::string panicked_text(std::string_view command) {
  std::string text = "command-panicked ";
  text.append(command);
  return text;
}

std::string reader_message(const Error& error) {
  // The codec's own message, with any layers it added, on one line.
  std::string text;
  for (const auto& layer : error.chain()) {
    if (!text.empty()) text += ": ";
    text += layer;
  }
  return text;
}

Start not_built() {
  // Answers at once on the calling thread; no task is spawned.
  return [](std::string_view name, shell::App&, shell::Invoke call) { call.reply.err(not_built_text(name)); };
}

namespace detail {

bool find_arg(const CallView& call, std::string_view key, const nlohmann::json*& found, std::string& rejection) {
  found = nullptr;
  // Tested before the slot considers optionality, so a bytes payload rejects even a std::optional
  // parameter.
  if (!call.body.is_json()) {
    rejection = invalid_args_text(key, call.command, bytes_payload_cause(call.command, key));
    return false;
  }
  const nlohmann::json& args = call.body.json();
  // Arguments that are not an object count as an absent key: optional parameters become empty,
  // required ones are rejected by the slot.
  if (!args.is_object()) return true;
  const auto it = args.find(key);
  // Points into the call's body, so it must not outlive it. An explicit null is found, not absent.
  if (it != args.end()) found = &*it;
  return true;
}

void reject_after_panic(const shell::Reply& reply, std::string_view command, std::exception_ptr error) noexcept {
  // The app's wind-down cancels the commands still running: not a panic.
  if (runtime::is_cancellation(error)) {
    // An exception leaving this noexcept function would terminate the process, so a failing reply
    // is dropped.
    try {
      reply.err("the application is shutting down");
    } catch (...) {
    }
    return;
  }
  // Reported before replying, so the panic is recorded even if the reply throws.
  runtime::report_panic(std::move(error));
  try {
    reply.err(panicked_text(command));
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace quenlo::commands
