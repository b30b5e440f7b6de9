#pragma once
// The application menu as a feature hands it to the shell: submenus of
// items, each either the feature's own (an id the menu handler hears) or a
// standard one the shell acts on itself. The shell registers its MenuBar as
// managed state: GTK shows the menu as the main window's menu bar, the
// headless shell keeps it as state.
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

// Standard items: the shell supplies the action.
enum class MenuRole : std::uint8_t {
  none,  // the feature's own item
  about,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  toggle_fullscreen,
  minimize,
  zoom,  // maximise or restore
  close_window,
  quit,
};

std::string_view menu_role_name(MenuRole role);

struct MenuItem {
  enum class Kind : std::uint8_t { item, separator, submenu };
  Kind kind = Kind::item;
  // The item's id for the handler (own items) or the submenu's id; may be empty.
  std::string id;
  std::string label;
  // "Ctrl+" and one printable ASCII character ("Ctrl+,", "Ctrl+Q"); empty for none.
  std::string accelerator;
  MenuRole role = MenuRole::none;
  std::vector<MenuItem> items;  // a submenu's

  static MenuItem own(std::string id, std::string label, std::string accelerator = {});
  static MenuItem standard(MenuRole role, std::string label, std::string accelerator = {});
  static MenuItem separator();
  static MenuItem submenu(std::string id, std::string label, std::vector<MenuItem> items);
};

// What the About item shows besides the application's identity.
struct MenuAbout {
  std::optional<std::string> copyright;
  std::optional<std::string> credits;
};

struct Menu {
  std::vector<MenuItem> submenus;
  MenuAbout about;
};

// The character an accelerator text names (lower-cased); none when the text
// is not of the accepted form.
std::optional<char> accelerator_key(std::string_view accelerator);

// The first item, submenus searched in order, whose accelerator names `key`
// (compared lower-cased); null when none.
const MenuItem* find_accelerated(const Menu& menu, char key);
// The first of the feature's own items with this id; null when none.
const MenuItem* find_own_item(const Menu& menu, std::string_view id);

// Hears a click on one of the feature's own items, on the main thread.
using MenuHandler = std::function<void(App&, std::string_view id)>;

// The application's menu; every member on the main thread except menu().
class MenuBar {
 public:
  // The app outlives the menu bar.
  explicit MenuBar(App& app) : app_(app) {}
  virtual ~MenuBar() = default;
  MenuBar(const MenuBar&) = delete;
  MenuBar& operator=(const MenuBar&) = delete;

  // Replaces the menu; a shell with a display shows it at once. A menu the
  // shell cannot show is returned as the error and the one in place stays.
  Result<void> set_menu(Menu menu);
  // Null until a menu is set. From any thread.
  std::shared_ptr<const Menu> menu() const;
  // How many menus were set so far. From any thread.
  std::uint64_t generation() const;
  // The one handler of the own items' clicks (replacing any).
  void set_handler(MenuHandler handler);
  // A click on the own item `id`: false when the menu has no such item.
  bool activate_item(std::string_view id);
  // A standard item's action, on the focused window where it acts on one.
  void activate_role(MenuRole role);
  // The item whose accelerator is Ctrl and `key`, activated; false when none.
  bool activate_accelerator(char key);

 protected:
  App& app() const { return app_; }
  // Shows `menu` in place of the one shown; by default nothing is shown.
  virtual Result<void> show(const Menu& menu) {
    (void)menu;
    return {};
  }
  // The standard actions that need a toolkit (About and the editing
  // commands); by default nothing happens.
  virtual void run_role(MenuRole role) { (void)role; }

 private:
  App& app_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Menu> menu_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const MenuHandler> handler_;
};

}  // namespace quenlo::shell
