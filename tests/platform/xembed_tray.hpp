#pragma once
// A system tray of the test's own on an X display: it owns the selection
// _NET_SYSTEM_TRAY_S0, announces itself as the MANAGER, and docks every
// icon that asks (SYSTEM_TRAY_REQUEST_DOCK) into its own window, which
// stands at a place the test chooses.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace quenlo::test {

class XembedTray {
 public:
  // The tray's window at (x, y), `width` × `height`; ready once it owns the selection.
  XembedTray(const std::string& display, int x, int y, int width, int height);
  ~XembedTray();
  XembedTray(const XembedTray&) = delete;
  XembedTray& operator=(const XembedTray&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // The tray's own window, and the icons docked so far.
  std::uint32_t window() const { return window_; }
  std::vector<std::uint32_t> docked() const;

 private:
  void serve();

  ::xcb_connection_t* conn_ = nullptr;
  std::uint32_t window_ = 0;
  std::uint32_t opcode_ = 0;
  bool ready_ = false;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> docked_;
};

}  // namespace quenlo::test
