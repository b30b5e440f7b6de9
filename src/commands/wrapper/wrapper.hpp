#pragma once
// How a table row turns a call into a call of its command body: the row
// names the body and one key per parameter, the wrapper reads the parameters
// in order, runs the body on the runtime and answers with its value (as
// JSON) or its failure text. Each feature binds its own bodies in its
// install.cpp, and the table lists them:
//
//   Start set_y() { return command(&x::commands::set_y, arg("mediaType"), state("store"), app_handle()); }
//   {"feature_x_set_y", x::rows::set_y()},
//
// Parameter kinds: arg(key) reads the JSON argument under its lower-camel-case
// key with the codec (a std::optional parameter is empty when the key is
// absent or null); state(key) looks a std::shared_ptr<S> up by type in the
// managed state (the key only names it in the failure text); app_handle()
// gives shell::App&; window_label() the calling window's label.
//
// Answers: the codec's writer turns the body's value into the answer's JSON
// text, so the type the body returns decides the order of the members:
//   Task<Result<MyRecord>>                 members in the order MyRecord's description lists them
//                                          (declare them in the order the answer's form gives);
//                                          also vectors, optionals and maps of records
//   Task<Result<Sorted<MyRecord>>>         the keys of every object sorted, for forms that say so
//   Task<Result<nlohmann::ordered_json>>   a free value, members in insertion order
//   Task<Result<void>>                     null
// A plain nlohmann::json does not compile as an answer: its objects sort their
// keys whatever the form says.
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "codec/codec.hpp"
#include "commands/wrapper/start.hpp"
#include "error/error.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace quenlo::commands {

// ---------------------------------------------------------------- texts

// "invalid args `{key}` for command `{command}`: {cause}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);
// "command {command} missing required key {key}"
std::string missing_key_cause(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_cause(std::string_view command, std::string_view key);
// "state not managed for field `{key}` on command `{command}`" and the hint.
std::string state_not_managed_text(std::string_view key, std::string_view command);
// "command-not-built {command}"
std::string not_built_text(std::string_view command);
// The rejection of a call whose body threw.
std::string panicked_text(std::string_view command);
// The codec's message for an argument of the wrong type or shape.
std::string reader_message(const Error& error);

// ---------------------------------------------------------------- row parts

struct Arg {
  std::string_view key;
};
struct StateKey {
  std::string_view key;
};
struct AppHandle {};
struct WindowLabel {};

// An answer written with the keys of every object sorted.
template <class T>
struct Sorted {
  T value;
};

constexpr Arg arg(std::string_view key) { return {key}; }
constexpr StateKey state(std::string_view key) { return {key}; }
constexpr AppHandle app_handle() { return {}; }
constexpr WindowLabel window_label() { return {}; }

namespace detail {

struct CallView {
  std::string_view command;
  shell::App& app;
  const shell::InvokeBody& body;
  const std::string& window;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct shared_ptr_element {};
template <class T>
struct shared_ptr_element<std::shared_ptr<T>> {
  using type = T;
};

// The value under `key` (null when absent). False, with the rejection, for
// a byte body.
bool find_arg(const CallView& call, std::string_view key, const nlohmann::json*& found, std::string& rejection);

// One parameter while it is read: read() fills it or gives the rejection,
// take() hands it to the body.
template <class P, class Kind>
struct Slot;

template <class P>
struct Slot<P, Arg> {
  using T = P;
  static_assert(std::is_same_v<P, std::remove_cvref_t<P>>, "JSON arguments are taken by value");
  std::optional<T> value;

  bool read(const CallView& call, const Arg& kind, std::string& rejection) {
    const nlohmann::json* json = nullptr;
    if (!find_arg(call, kind.key, json, rejection)) return false;
    if constexpr (is_optional<T>::value) {
      if (json == nullptr || json->is_null()) {
        value.emplace(std::nullopt);
        return true;
      }
      return store(call, kind, codec::read_value<typename T::value_type>(*json), rejection);
    } else {
      if (json == nullptr) {
        rejection = invalid_args_text(kind.key, call.command, missing_key_cause(call.command, kind.key));
        return false;
      }
      return store(call, kind, codec::read_value<T>(*json), rejection);
    }
  }
  template <class V>
  bool store(const CallView& call, const Arg& kind, Result<V> read, std::string& rejection) {
    if (!read) {
      rejection = invalid_args_text(kind.key, call.command, reader_message(read.error()));
      return false;
    }
    value.emplace(std::move(*read));
    return true;
  }
  T take() { return std::move(*value); }
};

template <class P>
struct Slot<P, StateKey> {
  using S = typename shared_ptr_element<P>::type;  // managed state is taken as std::shared_ptr<S>
  P value;

  bool read(const CallView& call, const StateKey& kind, std::string& rejection) {
    value = call.app.state().template try_get<S>();
    if (value) return true;
    rejection = state_not_managed_text(kind.key, call.command);
    return false;
  }
  P take() { return std::move(value); }
};

template <>
struct Slot<shell::App&, AppHandle> {
  shell::App* app = nullptr;
  bool read(const CallView& call, const AppHandle&, std::string&) {
    app = &call.app;
    return true;
  }
  shell::App& take() { return *app; }
};

template <>
struct Slot<std::string, WindowLabel> {
  std::string label;
  bool read(const CallView& call, const WindowLabel&, std::string&) {
    label = call.window;
    return true;
  }
  std::string take() { return std::move(label); }
};

// Reads in parameter order and stops at the first failure.
template <class... Slots, class... Kinds, std::size_t... I>
bool read_all(std::tuple<Slots...>& slots, const std::tuple<Kinds...>& kinds, const CallView& call,
              std::string& rejection, std::index_sequence<I...>) {
  return (std::get<I>(slots).read(call, std::get<I>(kinds), rejection) && ...);
}

template <class R, class... P, class... Slots, std::size_t... I>
runtime::Task<Result<R>> start_body(runtime::Task<Result<R>> (*body)(P...), std::tuple<Slots...>& slots,
                                    std::index_sequence<I...>) {
  return body(std::get<I>(slots).take()...);
}

template <class T>
struct is_sorted : std::false_type {};
template <class T>
struct is_sorted<Sorted<T>> : std::true_type {};

template <class R>
shell::JsonText answer_text(const R& value) {
  static_assert(!std::is_same_v<R, nlohmann::json>,
                "answer a described record, Sorted<T> or nlohmann::ordered_json (see the top of wrapper.hpp)");
  if constexpr (is_sorted<R>::value)
    return shell::JsonText(codec::to_json_text(value.value, codec::Order::Sorted));
  else if constexpr (std::is_same_v<R, nlohmann::ordered_json>)
    return shell::JsonText::of(value);
  else
    return shell::JsonText(codec::to_json_text(value, codec::Order::Declared));
}

template <class R>
void answer(const shell::Reply& reply, Result<R>& result) {
  if (!result) {
    reply.err(result.error().render());
  } else if constexpr (std::is_void_v<R>) {
    reply.ok(shell::JsonText());
  } else {
    reply.ok(answer_text(*result));
  }
}

// A body that throws ends its task only: the panic hook hears of it and the
// call is rejected, so that the page's promise settles.
void reject_after_panic(const shell::Reply& reply, std::string_view command, std::exception_ptr error) noexcept;

// The task of a command with parameters. Free function with by-value
// parameters: the row's closure is gone by the time the task runs.
template <class R, class... P, class... Kinds>
runtime::Task<void> run_command(runtime::Task<Result<R>> (*body)(P...), std::tuple<Kinds...> kinds,
                                std::string_view command, shell::App* app, shell::Invoke call) {
  const shell::Reply reply = call.reply;
  std::exception_ptr thrown;
  try {
    std::tuple<Slot<P, Kinds>...> slots;
    std::string rejection;
    const CallView view{command, *app, call.body, call.window};
    if (!read_all(slots, kinds, view, rejection, std::index_sequence_for<P...>{})) {
      reply.err(rejection);
      co_return;
    }
    runtime::Task<Result<R>> task = start_body(body, slots, std::index_sequence_for<P...>{});
    Result<R> result = co_await std::move(task);
    answer(reply, result);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) reject_after_panic(reply, command, std::move(thrown));
}

// The task of a command without parameters: it holds only the reply route.
template <class R>
runtime::Task<void> run_bare(runtime::Task<Result<R>> (*body)(), std::string_view command, shell::Reply reply) {
  std::exception_ptr thrown;
  try {
    runtime::Task<Result<R>> task = body();
    Result<R> result = co_await std::move(task);
    answer(reply, result);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) reject_after_panic(reply, command, std::move(thrown));
}

}  // namespace detail

// The row of a command whose body exists: the body and one kind per
// parameter, in the body's parameter order.
template <class R, class... P, class... Kinds>
Start command(runtime::Task<Result<R>> (*body)(P...), Kinds... kinds) {
  static_assert(sizeof...(P) == sizeof...(Kinds), "the row names every parameter of the body");
  if constexpr (sizeof...(P) == 0) {
    return [body](std::string_view name, shell::App& app, shell::Invoke call) {
      // Only the route goes into the task; the rest of the call is released here.
      app.spawn(detail::run_bare(body, name, std::move(call.reply)));
    };
  } else {
    return [body, kinds = std::tuple<Kinds...>(kinds...)](std::string_view name, shell::App& app, shell::Invoke call) {
      app.spawn(detail::run_command(body, kinds, name, &app, std::move(call)));
    };
  }
}

}  // namespace quenlo::commands
