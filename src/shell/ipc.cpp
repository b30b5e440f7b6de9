/*
 * Implements the values in which a window's call, its answer and an event travel. Call bodies and
 * JSON texts sit behind shared pointers to const data, so copies share one buffer, and a text
 * given in parts is joined only when the whole string is asked for. A reply sends success and
 * failure through one atomic flag, so that of several competing answers a single one reaches the
 * sink.
 */
#include "shell/ipc.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "codec/codec.hpp"

namespace quenlo::shell {

InvokeBody::InvokeBody() : json_(std::make_shared<const nlohmann::json>(nlohmann::json::object())) {}

InvokeBody InvokeBody::from_json(nlohmann::json args) {
  InvokeBody body;
  body.json_ = std::make_shared<const nlohmann::json>(std::move(args));
  return body;
}

InvokeBody InvokeBody::from_bytes(std::vector<std::uint8_t> bytes) {
  InvokeBody body;
  // The default constructor has put an empty object here, and is_json() tests this pointer, so it
  // must be cleared for the body to count as bytes.
  body.json_ = nullptr;
  body.bytes_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return body;
}

JsonText::JsonText(std::string text) {
  auto body = std::make_shared<Body>();
  // Read before the move below, which leaves `text` with unspecified content.
  body->size = text.size();
  body->text = std::move(text);
  body_ = std::move(body);
}

JsonText::JsonText() {
  // Built through the string constructor, since the default one would re-enter the initialization
  // of this very static. Later null values share its body.
  static const JsonText null_text(std::string("null"));
  body_ = null_text.body_;
}

JsonText JsonText::of_parts(std::vector<std::shared_ptr<const std::string>> parts) {
  auto body = std::make_shared<Body>();
  // Parts of 3 and 4 bytes give a size of 7 with nothing joined. The pointers must not be null, as
  // each is followed here.
  for (const auto& part : parts) body->size += part->size();
  body->parts = std::move(parts);
  JsonText text;
  text.body_ = std::move(body);
  return text;
}

const std::string& JsonText::str() const {
  static const std::string moved_from;
  if (!body_) return moved_from;
  if (!body_->parts.empty()) {
    // Threads may share this body, so one of them joins while the others wait. size() and
    // each_part() don't touch the joined text when there are parts, so they need no such guard.
    std::call_once(body_->joined, [&] {
      body_->text.reserve(body_->size);
      for (const auto& part : body_->parts) body_->text += *part;
    });
  }
  return body_->text;
}

EventLine EventLine::of_event(std::string_view event, const JsonText& payload, std::string_view tail) {
  // Dumping the name as JSON adds its quotes and escapes; invalid UTF-8 is replaced instead of
  // throwing.
  const std::string name = nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return EventLine{"{\"event\":" + name + ",\"payload\":", payload, tail};
}

void EventLine::append_to(std::string& out) const {
  out += head;
  if (payload) payload->each_part([&](std::string_view part) { out += part; });
  out += tail;
}

JsonText JsonText::of(const nlohmann::json& value) { return JsonText(codec::dump(value)); }

JsonText JsonText::of(const nlohmann::ordered_json& value) {
  return JsonText(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

struct Reply::State {
  std::atomic<bool> answered{false};
  Sink sink;
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Reply::answer(bool ok, const JsonText& value) const {
  // exchange() returns the previous value, so of two threads answering at once exactly one sees
  // false and goes on.
  if (state_->answered.exchange(true)) return false;
  // Only the first answer gets here, so the sink is ours alone now.
  Sink sink = std::move(state_->sink);
  state_->sink = nullptr;
  if (sink) sink(ok, value);
  return true;
}

bool Reply::ok(const JsonText& value) const { return answer(true, value); }

bool Reply::err(std::string_view text) const { return answer(false, JsonText(codec::to_json_text(std::string(text)))); }

bool Reply::answered() const { return state_->answered.load(); }

std::string command_not_found(std::string_view cmd) {
  std::string text = "Command ";
  text.append(cmd);
  text += " not found";
  return text;
}

}  // namespace quenlo::shell
