#pragma once
// The tray item as a StatusNotifierItem on the session bus, with its menu as
// a com.canonical.dbusmenu object, registered with the desktop's
// org.kde.StatusNotifierWatcher. Runs on a thread of its own with its own
// GLib loop and a private connection, so the main thread never answers the
// bus; calls queue their work there in order and return at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "shell/tray.hpp"

namespace quenlo::shell::gtk {

// The key combination of an accelerator ("CmdOrCtrl+Shift+D") in dbusmenu's
// form ({"Control", "Shift", "d"}); none when the text is not one.
std::optional<std::vector<std::string>> dbusmenu_shortcut(std::string_view accelerator);

class StatusNotifier {
 public:
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
  // Longer labels and tooltips are cut (at a character boundary).
  static constexpr std::size_t kMaxTextBytes = 256;

  // All heard on the notifier's thread.
  struct Callbacks {
    // Once per start: whether a watcher took the item.
    std::function<void(bool registered)> registered;
    // Activate(x, y): the desktop's left click, where it happened.
    std::function<void(std::int32_t x, std::int32_t y)> activated;
    // A "clicked" event on the menu entry with this id.
    std::function<void(std::string id)> chosen;
  };

  explicit StatusNotifier(Callbacks callbacks);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Publishes the item and registers it; the answer comes to `registered`.
  Result<void> start(std::string id, TrayIcon icon, std::string tooltip, std::vector<TrayMenuEntry> menu);
  // New tooltip and menu on the same paths (NewToolTip, LayoutUpdated).
  Result<void> update(std::string tooltip, std::vector<TrayMenuEntry> menu);

  // The item's bus name once published, else empty; for tests.
  std::string bus_name() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlo::shell::gtk
