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
#include <atomic>
#include <cstdint>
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

// A Locked value that counts its changes: reads go through with(), writes
// through change(), which moves the version on before the lock is let go, so
// a reader that saw the old version sees the change in any later read.
template <class T>
class Versioned {
 public:
  template <class F>
  auto with(F&& f) const -> std::invoke_result_t<F&, const T&> {
    return value_.with(f);
  }
  template <class F>
  auto change(F&& f) -> std::invoke_result_t<F&, T&> {
    return value_.with([&](T& value) -> std::invoke_result_t<F&, T&> {
      const Bump bump{version_};
      return f(value);
    });
  }
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  struct Bump {
    std::atomic<std::uint64_t>& version;
    ~Bump() { version.fetch_add(1, std::memory_order_release); }
  };
  Locked<T> value_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace quenlo::utils
