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

class Error {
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

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error::msg(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds a context layer to a failed result; passes a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string_view message) {
  if (!r) return std::unexpected(std::move(r).error().context(std::string(message)));
  return r;
}

}  // namespace quenlo

// TRY(expr): the value of a successful Result, or return its error from the
// enclosing function. Built on GCC statement expressions.
#define TRY(...)                                                     \
  ({                                                                 \
    auto&& quenlo_try_r_ = (__VA_ARGS__);                            \
    if (!quenlo_try_r_) return ::std::unexpected(std::move(quenlo_try_r_).error()); \
    std::move(quenlo_try_r_).value();                                \
  })

// TRY_CTX(expr, "context"): as TRY, wrapping the error in a context layer.
#define TRY_CTX(expr, ctx)                                           \
  ({                                                                 \
    auto&& quenlo_try_r_ = (expr);                                   \
    if (!quenlo_try_r_) return ::std::unexpected(std::move(quenlo_try_r_).error().context(ctx)); \
    std::move(quenlo_try_r_).value();                                \
  })

// Coroutines cannot co_return inside a statement expression, so CO_TRY
// declares the variable it fills: CO_TRY(auto x, expr); or CO_TRY_VOID(expr);
#define QUENLO_CAT2(a, b) a##b
#define QUENLO_CAT(a, b) QUENLO_CAT2(a, b)
#define CO_TRY(decl, ...)                                                              \
  auto&& QUENLO_CAT(quenlo_co_r_, __LINE__) = (__VA_ARGS__);                          \
  if (!QUENLO_CAT(quenlo_co_r_, __LINE__))                                            \
    co_return ::std::unexpected(std::move(QUENLO_CAT(quenlo_co_r_, __LINE__)).error()); \
  decl = std::move(QUENLO_CAT(quenlo_co_r_, __LINE__)).value()
#define CO_TRY_VOID(...)                                                               \
  do {                                                                                 \
    auto&& quenlo_co_r_ = (__VA_ARGS__);                                               \
    if (!quenlo_co_r_) co_return ::std::unexpected(std::move(quenlo_co_r_).error());   \
  } while (0)
