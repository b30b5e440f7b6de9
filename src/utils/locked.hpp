#pragma once
// A value behind its own mutex, reached only through a short call that holds
// the lock for one copy or one update and never across a wait.
//
//   using Counts = std::unordered_map<std::string, int>;
//   utils::Locked<Counts> counts;
//   int n = counts.with([&](Counts& m) { return m[key]++; });
//
// Name the value's type in the callable: a generic one is also tried against
// the const overload, where a write does not compile.
#include <mutex>
#include <type_traits>
#include <utility>

namespace quenlo::utils {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // f(value) under the lock; its result is returned as it is.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F&, T&> {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const -> std::invoke_result_t<F&, const T&> {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace quenlo::utils
