#pragma once
// The application's launcher entry on the session bus, the Linux form of the
// dock tile: com.canonical.Unity.LauncherEntry signals carry the progress
// badge and the path of the quicklist, a com.canonical.dbusmenu object with
// one item that docks show as the icon's menu. Docks that read neither show
// nothing of it.
//
// Everything runs on a thread of its own with its own GLib loop and a
// private connection, so neither shell's main thread is needed to answer the
// dock. Calls queue their work there in order and return at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "error/error.hpp"

namespace quenlo::platform {

class LauncherEntry {
 public:
  static constexpr const char* kAppUri = "application://com.quenlo.desktop";
  static constexpr const char* kEntryPath = "/com/quenlo/LauncherEntry";
  static constexpr const char* kMenuPath = "/com/quenlo/DockMenu";
  // The quicklist's one item.
  static constexpr std::int32_t kItemId = 1;
  // Longer labels are cut (at a character boundary).
  static constexpr std::size_t kMaxLabelBytes = 256;

  // Connects on its thread; without a session bus every call does nothing.
  LauncherEntry();
  ~LauncherEntry();
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  // Heard on the entry's thread when the dock activates the item.
  void set_on_clicked(std::function<void()> clicked);

  // `progress` is cut to 0..1.
  Result<void> show_progress(double progress, std::uint32_t count);
  Result<void> clear_progress();
  // The item's label; the first one publishes the quicklist.
  Result<void> set_menu_label(std::string label);

  // The connection's unique name once connected, else empty; for tests.
  std::string unique_name() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlo::platform
