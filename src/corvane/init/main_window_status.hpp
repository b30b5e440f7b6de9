#pragma once
// The main window's last known state, kept by the window code and read by
// analytics: hidden, or shown with its size in physical pixels.
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quenlo::corvane::init {

struct MainWindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MainWindowSize&) const = default;
};

// A window's inner size in logical pixels as the status counts it.
inline MainWindowSize physical_size(std::uint32_t width, std::uint32_t height, double scale) {
  const auto scaled = [scale](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(v) * scale));
  };
  return {scaled(width), scaled(height)};
}

// Empty while hidden.
using MainWindowStatus = std::optional<MainWindowSize>;

class MainWindowStatusCell {
 public:
  MainWindowStatus get() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void set(MainWindowStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }

 private:
  mutable std::mutex mutex_;
  MainWindowStatus status_;
};

}  // namespace quenlo::corvane::init
