#pragma once
// Errors are values: a chain of context layers over a source message.
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#if defined(QUENLO_TEST_BUILD)
#include <atomic>
// A failed result or an error that dies unread aborts (see Error below).
#define QUENLO_CHECKED_ERRORS 1
#endif

namespace quenlo {
namespace detail {
struct ErrorAccess;
}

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
//
// In the test build an error must also be looked at before it dies: one
// destroyed or assigned over unread aborts the program with its chain and
// the place it was made, awaited results included (which GCC 12 does not
// warn about). Reading any part of it (message, chain, find, render, a
// context), moving it on or copying it counts; a copy is an error of its own
// that needs reading in turn, and a moved-from one has nothing left to read.
// A deliberate drop says why: ignore_error(r, "why"). The release program
// keeps neither the flag nor the place.
class [[nodiscard]] Error {
 public:
  // The innermost error, with the source's own message. The stack is captured here.
  static Error msg(std::string message, std::source_location where = std::source_location::current());
  // The innermost error carrying a typed value that callers can find anywhere in the chain.
  template <class T>
  static Error typed(std::string message, T value, std::source_location where = std::source_location::current()) {
    Error e = msg(std::move(message), where);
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
  const std::string& message() const {
    mark_read();
    return layers_.front().message;
  }
  // Every layer's message, outermost first.
  std::vector<std::string> chain() const;
  size_t depth() const {
    mark_read();
    return layers_.size();
  }

  // The first layer (outermost first) that carries a value of type T.
  template <class T>
  const T* find() const {
    mark_read();
    for (const auto& l : layers_)
      if (l.type && *l.type == typeid(T)) return static_cast<const T*>(l.payload.get());
    return nullptr;
  }

  const std::shared_ptr<const CapturedStack>& stack() const {
    mark_read();
    return stack_;
  }

  // The failure text: the outermost message, then "Caused by:" with the causes,
  // then the stack when one was captured.
  std::string render() const;

  // Where the failure was made: the fail(...) or Error::msg(...) call. Known
  // in the test build only; elsewhere an empty place (line 0).
  std::source_location where() const noexcept;

#if defined(QUENLO_CHECKED_ERRORS)
  Error(const Error& other);
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error();
#endif

 private:
  struct Layer {
    std::string message;
    std::shared_ptr<const void> payload;
    const std::type_info* type = nullptr;
  };
  Error() = default;
  friend struct detail::ErrorAccess;
  // Made here, or handed on: unread, for the receiver to look at.
  void made_at(std::source_location where) noexcept;
#if defined(QUENLO_CHECKED_ERRORS)
  void mark_read() const noexcept { read_.store(true, std::memory_order_relaxed); }
  void mark_unread() noexcept { read_.store(false, std::memory_order_relaxed); }
  bool unread() const noexcept { return !layers_.empty() && !read_.load(std::memory_order_relaxed); }
  [[noreturn]] void dropped() const noexcept;
#else
  void mark_read() const noexcept {}
  void mark_unread() noexcept {}
#endif
  std::vector<Layer> layers_;  // outermost first
  std::shared_ptr<const CapturedStack> stack_;
#if defined(QUENLO_CHECKED_ERRORS)
  mutable std::atomic<bool> read_{false};
  std::source_location where_;
#endif
};

namespace detail {
struct ErrorAccess {
  static void made_at(Error& e, std::source_location where) noexcept { e.made_at(where); }
  static void mark_read(const Error& e) noexcept { e.mark_read(); }
  static Error passed_on(Error e) noexcept {
    e.mark_unread();
    return e;
  }
};
// The forms also carry other error types, which have nothing to mark.
inline Error passed_on(Error e) noexcept { return ErrorAccess::passed_on(std::move(e)); }
template <class E>
  requires(!std::is_same_v<std::remove_cvref_t<E>, Error>)
E&& passed_on(E&& e) noexcept {
  return static_cast<E&&>(e);
}
[[noreturn]] void must_failed(const Error& e, std::source_location where) noexcept;
}  // namespace detail

// std::expected under a type of our own only to carry [[nodiscard]], which
// the standard type has not got: a result left unread fails a checking build
// (-Werror), and a std::expected<T, Error> converts in. Only a function's
// returned result is covered; GCC 12 does not look at an awaited one
// (`co_await f();`), which the test build's check on Error finds when it
// fails.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base r) : Base(std::move(r)) {}

  // The fallback stands for the failure: asking for one is looking at it.
  template <class U>
  T value_or(U&& fallback) const& {
    if (!*this) detail::ErrorAccess::mark_read(this->error());
    return Base::value_or(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    if (!*this) detail::ErrorAccess::mark_read(this->error());
    return std::move(*this).Base::value_or(std::forward<U>(fallback));
  }
};

// A failed result, made here: the place is the one a dropped failure names.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message,
                                                 std::source_location where = std::source_location::current()) {
  return std::unexpected(Error::msg(std::move(message), where));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e, std::source_location where = std::source_location::current()) {
  detail::ErrorAccess::made_at(e, where);
  return std::unexpected(std::move(e));
}

// A failure dropped on purpose; `why` is a short literal for the reader (and
// grep). A success passes untouched.
template <std::size_t N>
void ignore_error(const Error& e, [[maybe_unused]] const char (&why)[N]) noexcept {
  static_assert(N > 1, "say why the error is dropped");
  detail::ErrorAccess::mark_read(e);
}
template <class T, std::size_t N>
void ignore_error(const std::expected<T, Error>& r, const char (&why)[N]) noexcept {
  if (!r) ignore_error(r.error(), why);
}

// While one lives on a thread, an error destroyed there unread is let go:
// a runtime shutting down destroys the frames of tasks it will never resume,
// and what they held was abandoned, not forgotten.
class AbandoningFrames {
 public:
  AbandoningFrames() noexcept;
  ~AbandoningFrames();
  AbandoningFrames(const AbandoningFrames&) = delete;
  AbandoningFrames& operator=(const AbandoningFrames&) = delete;
};

namespace detail {
template <class T>
T must(std::expected<T, Error>&& r, std::source_location where) {
  if (!r) must_failed(r.error(), where);
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}
template <class T>
const T& must(const std::expected<T, Error>& r, std::source_location where) {
  if (!r) must_failed(r.error(), where);
  return r.value();
}
inline void must(const std::expected<void, Error>& r, std::source_location where) {
  if (!r) must_failed(r.error(), where);
}
}  // namespace detail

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
// An error passed on is the receiver's to look at, even if it was read here.
#if defined(QUENLO_CHECKED_ERRORS)
#define QUENLO_PASS_ON(e) ::quenlo::detail::passed_on(e)
#else
#define QUENLO_PASS_ON(e) e
#endif
#define QUENLO_CAT2(a, b) a##b
#define QUENLO_CAT(a, b) QUENLO_CAT2(a, b)

// For a call that cannot fail: its value, or, should it fail after all, the
// program aborts with the chain and this place (in every build).
//
//   T v = MUST(expr);                         MUST(co_await expr);
#define MUST(...) ::quenlo::detail::must((__VA_ARGS__), ::std::source_location::current())

#define TRY(...)                                                                         \
  ({                                                                                     \
    auto&& quenlo_try_r_ = (__VA_ARGS__);                                                \
    if (!quenlo_try_r_) return ::std::unexpected(QUENLO_PASS_ON(QUENLO_TRY_FWD(quenlo_try_r_).error())); \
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
  if (!r) co_return ::std::unexpected(QUENLO_PASS_ON(QUENLO_TRY_FWD(r).error())); \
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
    if (!quenlo_co_r_) co_return ::std::unexpected(QUENLO_PASS_ON(QUENLO_TRY_FWD(quenlo_co_r_).error())); \
  } while (0)

#define CO_TRY_VOID_CTX(expr, ...)                                                             \
  do {                                                                                         \
    auto&& quenlo_co_r_ = (expr);                                                              \
    if (!quenlo_co_r_)                                                                         \
      co_return ::std::unexpected(                                                             \
          ::quenlo::detail::with_contexts(QUENLO_TRY_FWD(quenlo_co_r_).error(), __VA_ARGS__)); \
  } while (0)
