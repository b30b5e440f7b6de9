#pragma once
// One IPC call from a window: the command name, its body, the calling
// window and the route that carries the answer back.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::shell {

// The arguments of a call: a JSON value (an object, as windows send them)
// or a raw byte body.
class InvokeBody {
 public:
  InvokeBody();  // an empty JSON object
  static InvokeBody from_json(nlohmann::json args);
  static InvokeBody from_bytes(std::vector<std::uint8_t> bytes);

  bool is_json() const { return json_ != nullptr; }
  // Only for a JSON body.
  const nlohmann::json& json() const { return *json_; }
  // Only for a byte body.
  const std::vector<std::uint8_t>& bytes() const { return *bytes_; }

 private:
  std::shared_ptr<const nlohmann::json> json_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// One JSON value as compact text: the form in which answers and event
// payloads reach the windows. Objects keep the member order of whoever wrote
// the text, so the writer decides it: the codec writes records in their
// declaration order (or with keys sorted when asked), nlohmann::ordered_json
// keeps insertion order, and nlohmann::json has its keys sorted.
class JsonText {
 public:
  JsonText();  // null
  // The text of exactly one JSON value, as codec::to_json_text gives it.
  explicit JsonText(std::string text);
  static JsonText of(const nlohmann::json& value);
  static JsonText of(const nlohmann::ordered_json& value);
  // One value's text given as parts, in order. A long list changed in one
  // place makes that part again and shares the others with the last list;
  // writers send the parts as they are, and a reader of the whole text has
  // them joined once, at its first look.
  static JsonText of_parts(std::vector<std::shared_ptr<const std::string>> parts);

  // Empty only when moved from.
  const std::string& str() const;
  std::size_t size() const { return body_ ? body_->size : 0; }
  // f(text) for each part in order, none joined.
  template <class F>
  void each_part(F&& f) const {
    if (!body_) return;
    if (body_->parts.empty()) {
      f(std::string_view(body_->text));
      return;
    }
    for (const auto& part : body_->parts) f(std::string_view(*part));
  }
  bool operator==(const JsonText& other) const { return body_ == other.body_ || str() == other.str(); }

 private:
  struct Body {
    std::vector<std::shared_ptr<const std::string>> parts;
    std::size_t size = 0;
    // The whole text: given, or joined from the parts at the first look.
    mutable std::once_flag joined;
    mutable std::string text;
  };
  // Shared and never changed: copies of a list's megabytes cost a count.
  std::shared_ptr<const Body> body_;
};

// A line a receiver writes out: a head, a payload and a tail, kept apart so
// that a long payload is shared rather than copied into each line.
struct EventLine {
  std::string head;
  std::optional<JsonText> payload;
  std::string_view tail;  // a literal

  // {"event":<name>,"payload":<payload>} and then `tail`.
  static EventLine of_event(std::string_view event, const JsonText& payload, std::string_view tail);

  std::size_t size() const { return head.size() + (payload ? payload->size() : 0) + tail.size(); }
  void append_to(std::string& out) const;
};

// Carries the answer of one call back to its window. Copies share one
// route, and the route answers at most once: later answers are dropped.
// Safe to use from any thread.
class Reply {
 public:
  // Receives the single answer: ok with the value, or not ok with the
  // failure text as a JSON string.
  using Sink = std::function<void(bool ok, const JsonText& value)>;

  explicit Reply(Sink sink);

  // Each returns false when the call had already been answered.
  bool ok(const JsonText& value) const;
  bool err(std::string_view text) const;
  bool answered() const;

 private:
  struct State;
  bool answer(bool ok, const JsonText& value) const;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string cmd;     // the command name as sent
  InvokeBody body;
  std::string window;  // label of the calling window
  Reply reply;
};

// Takes a call and returns true, or returns false without answering it (the
// shell then rejects it as an unknown command). Runs on the main thread.
using InvokeHandler = std::function<bool(Invoke)>;

// The rejection of a call that no handler takes.
std::string command_not_found(std::string_view cmd);

}  // namespace quenlo::shell
