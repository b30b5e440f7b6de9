/*
 * Turns trace events into their stored JSON text and back through the codec, and builds the
 * execution and cancellation records that events carry. Writing and reading both work on the inner
 * variant, so the text has no wrapper around it.
 */
#include "features/ext/engine/debug_traces/trace_events.hpp"

namespace quenlo::features::ext::engine::debug_traces {

std::string_view InnerEvent::type_name() const { return codec::tag_of(value); }

void InnerEvent::to_json_text(std::string& out) const {
  std::string text = codec::to_json_text(value, codec::Order::Declared);
  // An empty buffer takes over the new string; otherwise the text goes after what the caller
  // already put there.
  if (out.empty()) out = std::move(text);
  else out += text;
}

Result<InnerEvent> InnerEvent::deserialize_json(std::string_view text) {
  return InnerEvent{TRY(codec::read_json<Variant>(text))};
}

// ---------------------------------------------------------------- payload helpers

ExecutionInfo ExecutionInfo::make(std::string executable_id, std::string executable_absolute_path,
                                  std::vector<std::string> args) {
  // With no arguments the space stays: "/bin/x" gives "/bin/x ".
  std::string command_line = executable_absolute_path + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) command_line += ' ';
    command_line += args[i];
  }
  // The command line had to be built before this, since the moves here give the path and the
  // arguments away.
  return {std::move(executable_id), std::move(executable_absolute_path), std::move(args), std::move(command_line)};
}

CancelJobReason CancelJobReason::make(std::string reason) { return {std::move(reason), std::nullopt, {}}; }

CancelJobReason CancelJobReason::on_behalf_of(std::string reason, CancelJobReason given) {
  CancelJobReason r = make(std::move(reason));
  r.causes.push_back(std::move(given));
  return r;
}

Result<Command> deserialize_command_content(const nlohmann::json& value) {
  return codec::read_value<Command>(value);
}

std::string serialize_result(const ReplResult& result) { return codec::to_json_text(result); }

}  // namespace quenlo::features::ext::engine::debug_traces
