#pragma once
// Errors are values: a chain of context layers over a source message.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace quenlo {

// A captured stack, rendered on demand (capture is cheap, symbolising is not).
class CapturedStack {
 public:
  virtual ~CapturedStack() = default;
  virtual std::string render() const = 0;
};

// Installed by the analytics layer; returns null while capture is switched off.
using StackCaptureFn = std::shared_ptr<const CapturedStack> (*)();
void set_stack_capture(StackCaptureFn fn) noexcept;

// [[nodiscard]]: an error built and left unread (a context added and
// dropped) is a warning, and a checking build fails on it.
class [[nodiscard]] Error {
 public:
  // The innermost error, with the source's own message. The stack is captured here.
  static Error msg(std::string message);
  // The innermost error carrying a typed value that callers can find anywhere in the chain.
  template <class T>
  static Error typed(std::string message, T value) {
    Error e = msg(std::move(message));
    e.layers_.back().payload = std::make_shared<const T>(std::move(value));
    e.layers_.back().type = &typeid(T);
    return e;
  }

  // Wraps the error in a new outermost layer.
  Error context(std::string message) &&;
  Error context(std::string message) const&;
  template <class T>
  Error context_typed(std::string message, T value) && {
    Error e = std::move(*this).context(std::move(message));
    e.layers_.front().payload = std::make_shared<const T>(std::move(value));
    e.layers_.front().type = &typeid(T);
    return e;
  }

  // The outermost message.
  const std::string& message() const { return layers_.front().message; }
  // Every layer's message, outermost first.
  std::vector<std::string> chain() const;
  size_t depth() const { return layers_.size(); }

  // The first layer (outermost first) that carries a value of type T.
  template <class T>
  const T* find() const {
    for (const auto& l : layers_)
      if (l.type && *l.type == typeid(T)) return static_cast<const T*>(l.payload.get());
    return nullptr;
  }

  const std::shared_ptr<const CapturedStack>& stack() const { return stack_; }

  // The failure text: the outermost message, then "Caused by:" with the causes,
  // then the stack when one was captured.
  std::string render() const;

 private:
  struct Layer {
    std::string message;
    std::shared_ptr<const void> payload;
    const std::type_info* type = nullptr;
  };
  Error() = default;
  std::vector<Layer> layers_;  // outermost first
  std::shared_ptr<const CapturedStack> stack_;
};

// std::expected under a type of our own only to carry [[nodiscard]], which
// the standard type has not got: a result left unread fails a checking build
// (-Werror). It adds nothing else, and a std::expected<T, Error> converts in.
// Only a function's returned result is covered; GCC 12 does not look at an
// awaited one (`co_await f();`).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> r) : std::expected<T, Error>(std::move(r)) {}
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error::msg(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds a context layer to a failed result; passes a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string_view message) {
  if (!r) return std::unexpected(std::move(r).error().context(std::string(message)));
  return r;
}

namespace detail {
// The error with each context added in turn: the first given is the innermost.
inline Error with_contexts(Error e) { return e; }
template <class C, class... More>
Error with_contexts(Error e, C&& context, More&&... more) {
  return with_contexts(std::move(e).context(std::string(std::forward<C>(context))), std::forward<More>(more)...);
}
}  // namespace detail

}  // namespace quenlo

// One token per fallible call. Each form takes a result and either gives its
// value or leaves the enclosing function with the result's error:
//
//   T v = TRY(expr);                          Result-returning function
//   T v = TRY_CTX(expr, "ctx", "outer");      same, adding context layers (innermost first)
//   CO_TRY(T v, co_await expr);               coroutine (no co_return inside an expression)
//   CO_TRY_CTX(T v, co_await expr, "ctx");
//   CO_TRY_VOID(co_await expr);               coroutine, value not wanted
//   CO_TRY_VOID_CTX(co_await expr, "ctx");
//
// The result is used as it is given: a temporary or std::move(r) is moved
// from, while a named result is copied from and keeps its value and error.
// Nothing is moved out of a variable that the call site did not hand over.
// Contexts are built only on failure. Built on GCC statement expressions. In
// the _CTX forms an expression with a comma outside parentheses goes in
// parentheses: TRY_CTX((f<A, B>()), "ctx").
#define QUENLO_TRY_FWD(r) static_cast<decltype(r)&&>(r)
#define QUENLO_CAT2(a, b) a##b
#define QUENLO_CAT(a, b) QUENLO_CAT2(a, b)

#define TRY(...)                                                                         \
  ({                                                                                     \
    auto&& quenlo_try_r_ = (__VA_ARGS__);                                                \
    if (!quenlo_try_r_) return ::std::unexpected(QUENLO_TRY_FWD(quenlo_try_r_).error()); \
    QUENLO_TRY_FWD(quenlo_try_r_).value();                                               \
  })

#define TRY_CTX(expr, ...)                                                                      \
  ({                                                                                            \
    auto&& quenlo_try_r_ = (expr);                                                              \
    if (!quenlo_try_r_)                                                                         \
      return ::std::unexpected(                                                                 \
          ::quenlo::detail::with_contexts(QUENLO_TRY_FWD(quenlo_try_r_).error(), __VA_ARGS__)); \
    QUENLO_TRY_FWD(quenlo_try_r_).value();                                                      \
  })

// The coroutine forms declare the variable they fill, so they are statements.
#define CO_TRY(decl, ...) QUENLO_CO_TRY(QUENLO_CAT(quenlo_co_r_, __COUNTER__), decl, __VA_ARGS__)
#define QUENLO_CO_TRY(r, decl, ...)                               \
  auto&& r = (__VA_ARGS__);                                       \
  if (!r) co_return ::std::unexpected(QUENLO_TRY_FWD(r).error()); \
  decl = QUENLO_TRY_FWD(r).value()

#define CO_TRY_CTX(decl, expr, ...) QUENLO_CO_TRY_CTX(QUENLO_CAT(quenlo_co_r_, __COUNTER__), decl, expr, __VA_ARGS__)
#define QUENLO_CO_TRY_CTX(r, decl, expr, ...)                                                             \
  auto&& r = (expr);                                                                                      \
  if (!r)                                                                                                 \
    co_return ::std::unexpected(::quenlo::detail::with_contexts(QUENLO_TRY_FWD(r).error(), __VA_ARGS__)); \
  decl = QUENLO_TRY_FWD(r).value()

#define CO_TRY_VOID(...)                                                                  \
  do {                                                                                    \
    auto&& quenlo_co_r_ = (__VA_ARGS__);                                                  \
    if (!quenlo_co_r_) co_return ::std::unexpected(QUENLO_TRY_FWD(quenlo_co_r_).error()); \
  } while (0)

#define CO_TRY_VOID_CTX(expr, ...)                                                             \
  do {                                                                                         \
    auto&& quenlo_co_r_ = (expr);                                                              \
    if (!quenlo_co_r_)                                                                         \
      co_return ::std::unexpected(                                                             \
          ::quenlo::detail::with_contexts(QUENLO_TRY_FWD(quenlo_co_r_).error(), __VA_ARGS__)); \
  } while (0)
