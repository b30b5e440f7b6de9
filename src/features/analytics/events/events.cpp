/*
 * Builds error events from an Error and turns events into JSON and back by way of the codec
 * descriptions in the header. An error event takes its causes from the chain and its frames from
 * the recorded stack, which is rendered to text and parsed again. Stack traces take two different
 * routes: reading goes through local form types in which each member may be missing, while writing
 * is spelled out member by member so that unset ones leave no key.
 */
#include "features/analytics/events/events.hpp"

#include <algorithm>

#include "runtime/thread_name.hpp"
#include "stacktrace_parser/parser.hpp"

namespace quenlo::features::analytics::events {
namespace sp = stacktrace_parser;

// ---------------------------------------------------------------- builders

std::string current_thread_name() {
  const std::string& name = runtime::thread_name();
  return name.empty() ? std::string("_unknown") : name;
}

std::vector<std::string> error_chain_messages(const Error& error) { return error.chain(); }

std::optional<std::vector<sp::Frame>> backtrace_frames(const Error& error) {
  const auto& recorded = error.stack();
  if (!recorded) return std::nullopt;
  std::string text;
  try {
    // An exception from rendering must not cost the whole report; the event then goes out without
    // a stacktrace.
    text = recorded->render();
  } catch (...) {
    return std::nullopt;
  }
  std::vector<sp::Frame> frames;
  sp::FrameIter it(text);
  while (auto f = it.next()) frames.push_back(std::move(*f));
  if (frames.empty()) return std::nullopt;
  // The parser yields the innermost call first, so frames a, b, c become c, b, a to keep the
  // outermost-first order that the event promises.
  std::reverse(frames.begin(), frames.end());
  return frames;
}

Event Event::non_fatal_error(std::string_view id, const Error& error) {
  NonFatalError e;
  e.message = std::string(id);
  e.thread_name = current_thread_name();
  // Without frames the member stays unset, which keeps "no stack" apart from a trace with an empty
  // list.
  if (auto frames = backtrace_frames(error)) e.stacktrace = sp::Stacktrace{std::move(*frames)};
  e.causes = error_chain_messages(error);
  return Event(std::move(e));
}

Event Event::non_fatal_error_with_payload(std::string_view id, const Error& error, nlohmann::json payload) {
  Event ev = non_fatal_error(id, error);
  // The get cannot throw, because non_fatal_error builds its event from a NonFatalError.
  std::get<NonFatalError>(ev.kind).payload = std::move(payload);
  return ev;
}

// ---------------------------------------------------------------- JSON

Result<nlohmann::json> Event::to_json_value() const { return codec::to_json_value(kind); }

std::string Event::to_json_text() const { return codec::to_json_text(kind, codec::Order::Sorted); }

Result<Event> Event::deserialize_json(std::string_view text) {
  EventKind kind = TRY(codec::read_json<EventKind>(text));
  return Event(std::move(kind));
}

std::string_view Event::variant_name() const { return codec::tag_of(kind); }

// ---------------------------------------------------------------- Stacktrace

namespace {

// Takes an unsigned number as it is, a signed one through address_from_i64 and a string through
// parse_address; other kinds are a type error. Writing gives the string form only, so an address
// read as a number goes out again as text.
Result<sp::Address> read_address(const codec::Input& in) {
  switch (in.kind()) {
    case codec::Kind::UInt: return sp::Address{in.value().u};
    case codec::Kind::Int: return sp::address_from_i64(in.value().i);
    case codec::Kind::String: {
      auto a = sp::parse_address(in.value().text);
      if (!a) return in.error(a.error());
      return *a;
    }
    default: return in.invalid_type("a number or hex string");
  }
}
void write_address(codec::Writer& w, const sp::Address& a) { w.string(sp::to_string(a)); }

// The reading form of a frame: the frame's own members under the record rules.
struct FrameForm : sp::Frame {};

// Every member may be left out, also at the end of the array form.
template <class M>
codec::Field<FrameForm, M> frame_field(std::string_view key, M sp::Frame::*member) {
  // The codec fills a FrameForm, so the pointer to a member of the base has to be converted to one
  // of the derived type. The fallback is a value-initialized M: an unset optional or an empty
  // container.
  codec::Field<FrameForm, M> f(key, static_cast<M FrameForm::*>(member), codec::Presence::Defaulted);
  f.fallback = std::make_shared<const M>();
  return f;
}

// Serves reading only. A member added here also needs a line in write_frame, or it would be read
// and then lost on writing.
[[maybe_unused]] auto describe(codec::of<FrameForm>) {
  using F = sp::Frame;
  return codec::record<FrameForm>(
      "Frame", frame_field("function", &F::function), frame_field("symbol", &F::symbol),
      frame_field("module", &F::module), frame_field("package", &F::package), frame_field("filename", &F::filename),
      frame_field("abs_path", &F::abs_path), frame_field("lineno", &F::lineno), frame_field("colno", &F::colno),
      frame_field("pre_context", &F::pre_context), frame_field("context_line", &F::context_line),
      frame_field("post_context", &F::post_context), frame_field("in_app", &F::in_app),
      frame_field("vars", &F::vars), frame_field("image_addr", &F::image_addr).with(read_address, write_address),
      frame_field("instruction_addr", &F::instruction_addr).with(read_address, write_address),
      frame_field("symbol_addr", &F::symbol_addr).with(read_address, write_address),
      frame_field("addr_mode", &F::addr_mode));
}

struct StacktraceForm {
  std::vector<FrameForm> frames;
};
// An object without "frames" reads as a trace with an empty list instead of failing.
[[maybe_unused]] auto describe(codec::of<StacktraceForm>) {
  return codec::record("Stacktrace", codec::defaulted("frames", &StacktraceForm::frames));
}

// Writes nothing for an unset value, not even a null. The form is picked at compile time, and
// whatever is not text, a switch or an address is cast to an unsigned 64-bit number, so a signed
// or fractional member needs a branch of its own.
template <class T>
void put(codec::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.key(key);
  if constexpr (std::is_same_v<T, std::string>) w.string(*v);
  else if constexpr (std::is_same_v<T, bool>) w.boolean(*v);
  else if constexpr (std::is_same_v<T, sp::Address>) write_address(w, *v);
  else w.number(static_cast<std::uint64_t>(*v));
}

// An empty list leaves no key; the fallback of frame_field restores it as empty on reading.
void put_list(codec::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.key(key);
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

void write_frame(codec::Writer& w, const sp::Frame& f) {
  w.begin_object();
  put(w, "function", f.function);
  put(w, "symbol", f.symbol);
  put(w, "module", f.module);
  put(w, "package", f.package);
  put(w, "filename", f.filename);
  put(w, "abs_path", f.abs_path);
  put(w, "lineno", f.lineno);
  put(w, "colno", f.colno);
  put_list(w, "pre_context", f.pre_context);
  put(w, "context_line", f.context_line);
  put_list(w, "post_context", f.post_context);
  put(w, "in_app", f.in_app);
  if (!f.vars.empty()) {
    w.key("vars");
    w.begin_object();
    for (const auto& [k, v] : f.vars) {
      w.key(k);
      w.json(v);
    }
    w.end_object();
  }
  put(w, "image_addr", f.image_addr);
  put(w, "instruction_addr", f.instruction_addr);
  put(w, "symbol_addr", f.symbol_addr);
  put(w, "addr_mode", f.addr_mode);
  w.end_object();
}

}  // namespace

Result<sp::Stacktrace> read_stacktrace(const codec::Input& in) {
  StacktraceForm form = TRY(in.as<StacktraceForm>());
  sp::Stacktrace out;
  out.frames.reserve(form.frames.size());
  // FrameForm adds no members to Frame, so moving its base part moves the whole frame and loses
  // nothing.
  for (FrameForm& f : form.frames) out.frames.push_back(std::move(static_cast<sp::Frame&>(f)));
  return out;
}

// "frames" is written even when the list is empty, unlike the lists inside a frame.
void write_stacktrace(codec::Writer& w, const sp::Stacktrace& s) {
  w.begin_object();
  w.key("frames");
  w.begin_array();
  for (const auto& f : s.frames) write_frame(w, f);
  w.end_array();
  w.end_object();
}

}  // namespace quenlo::features::analytics::events
