#pragma once
// The application's item in the desktop's tray (its status-bar item): one
// icon with a tooltip, a menu of the feature's entries, and a left click that
// the feature hears. The shell registers its Tray as managed state: GTK puts
// it on the desktop (a StatusNotifierItem, or an XEmbed icon where no watcher
// is there), the headless shell keeps it as state.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "shell/fwd.hpp"

namespace quenlo::shell {

struct TrayMenuEntry {
  std::string id;
  std::string label;
  // As configured ("CmdOrCtrl+Shift+D"); empty for none.
  std::string accelerator;
  bool operator==(const TrayMenuEntry&) const = default;
};

// Where the item stands on the screen, in logical pixels, y downwards.
struct TrayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const TrayRect&) const = default;
};

// The icon's pixels, decoded once: straight (not premultiplied) RGBA rows.
struct TrayIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// How the item reached the desktop.
enum class TrayHost : std::uint8_t { none, status_notifier, status_icon };

struct TrayState {
  std::string id;  // empty until built
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  TrayHost host = TrayHost::none;
  // The last rectangle the desktop told of, if any.
  std::optional<TrayRect> rect;
  // How often the desktop was told of a new tooltip or menu (0 after the build).
  std::uint32_t updates = 0;
};

// Both on the main thread.
using TrayMenuHandler = std::function<void(App&, std::string_view id)>;
using TrayClickHandler = std::function<void(App&)>;

// Every member on the main thread except state() and rect().
class Tray {
 public:
  // The app outlives the tray.
  explicit Tray(App& app) : app_(app) {}
  virtual ~Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Reads and decodes the picture at `path`.
  virtual Result<TrayIcon> load_icon(const std::string& path) const;

  // Whether the item `id` exists.
  bool has_item(std::string_view id) const;
  // The item, once per run; a second build fails with "tray-exists <id>".
  Result<void> build(std::string id, TrayIcon icon, std::string tooltip, std::vector<TrayMenuEntry> menu,
                     TrayMenuHandler on_menu, TrayClickHandler on_click);
  // For an item that exists; "tray-not-found <id>" otherwise.
  Result<void> set_tooltip(std::string_view id, std::string tooltip);
  Result<void> set_menu(std::string_view id, std::vector<TrayMenuEntry> menu);

  // From any thread.
  TrayState state() const;
  std::optional<TrayRect> rect(std::string_view id) const;

  // For shells, on the main thread: the desktop chose an entry (false when
  // the menu has none with that id), or clicked the item with the left
  // button, at `where` when it said where.
  bool menu_activated(std::string_view id);
  void clicked(std::optional<TrayRect> where);

 protected:
  App& app() const { return app_; }
  // Puts the item on the desktop; by default nothing is shown.
  virtual Result<void> show(const TrayState& state, const TrayIcon& icon) {
    (void)state;
    (void)icon;
    return {};
  }
  // Tells the desktop of a new tooltip or menu.
  virtual Result<void> update(const TrayState& state) {
    (void)state;
    return {};
  }
  // For shells: what the desktop now says of the item.
  void set_host(TrayHost host);
  void set_rect(std::optional<TrayRect> rect);

 private:
  App& app_;
  mutable std::mutex mutex_;
  TrayState state_;
  std::shared_ptr<const TrayMenuHandler> on_menu_;
  std::shared_ptr<const TrayClickHandler> on_click_;
};

}  // namespace quenlo::shell
