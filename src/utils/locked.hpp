#pragma once
// A value behind its own mutex, reached only through a short call that holds
// the lock for one copy or one update.
//
//   using Counts = std::unordered_map<std::string, int>;
//   utils::Locked<Counts> counts;
//   Result<int> n = counts.with("counts-lock-error", [&](Counts& m) { return m[key]++; });
//
// Name the value's type in the callable: a generic one is also tried against
// the const overload, where a write does not compile.
//
// A std::mutex is never poisoned; taking it can still fail at the system
// level (std::system_error), and that failure comes back as the id given to
// the call, over the system's message. Nothing is done to the value then.
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "error/error.hpp"

namespace quenlo::utils {

namespace detail {
template <class R>
struct LockedResult {
  using type = Result<R>;
};
template <class T>
struct LockedResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // f(value) under the lock. A callable that returns a Result has it passed
  // through; any other return value is wrapped in one.
  template <class F>
  auto with(std::string_view lock_error, F&& f) -> typename detail::LockedResult<std::invoke_result_t<F&, T&>>::type {
    return run(value_, lock_error, f);
  }
  template <class F>
  auto with(std::string_view lock_error, F&& f) const
      -> typename detail::LockedResult<std::invoke_result_t<F&, const T&>>::type {
    return run(value_, lock_error, f);
  }

 private:
  template <class V, class F>
  auto run(V& value, std::string_view lock_error, F& f) const
      -> typename detail::LockedResult<std::invoke_result_t<F&, V&>>::type {
    using R = std::invoke_result_t<F&, V&>;
    std::unique_lock lock(mutex_, std::defer_lock);
    try {
      lock.lock();
    } catch (const std::system_error& e) {
      return std::unexpected(Error::msg(e.what()).context(std::string(lock_error)));
    }
    if constexpr (std::is_void_v<R>) {
      f(value);
      return {};
    } else {
      return f(value);
    }
  }

  mutable std::mutex mutex_;
  T value_;
};

}  // namespace quenlo::utils
