/*
 * Searches a menu tree and carries out what a click or a shortcut asks for. Items whose role is
 * none go by id to the handler; standard items go by role to the exit request, the focused window
 * or run_role(). The bar holds the current menu as a shared const object under a mutex, and
 * readers copy the pointer, so the menu can be replaced while an older one is still being
 * searched.
 */
#include "shell/menu.hpp"

#include <utility>

#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::shell {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Searches depth first in menu order, so the first match wins when two items share an id or
// accelerator. Submenus are entered but not matched themselves, and separators are skipped. The
// result points into `items` and is valid only as long as the menu is.
template <class F>
const MenuItem* find_in(const std::vector<MenuItem>& items, const F& matches) {
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::submenu) {
      if (const MenuItem* found = find_in(item.items, matches)) return found;
    } else if (item.kind == MenuItem::Kind::item && matches(item)) {
      return &item;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view menu_role_name(MenuRole role) {
  switch (role) {
    case MenuRole::none: return "";
    case MenuRole::about: return "about";
    case MenuRole::undo: return "undo";
    case MenuRole::redo: return "redo";
    case MenuRole::cut: return "cut";
    case MenuRole::copy: return "copy";
    case MenuRole::paste: return "paste";
    case MenuRole::select_all: return "select_all";
    case MenuRole::toggle_fullscreen: return "toggle_fullscreen";
    case MenuRole::minimize: return "minimize";
    case MenuRole::zoom: return "zoom";
    case MenuRole::close_window: return "close_window";
    case MenuRole::quit: return "quit";
  }
  return "";
}

MenuItem MenuItem::own(std::string id, std::string label, std::string accelerator) {
  MenuItem item;
  item.id = std::move(id);
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem MenuItem::standard(MenuRole role, std::string label, std::string accelerator) {
  MenuItem item;
  item.role = role;
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::separator;
  return item;
}

MenuItem MenuItem::submenu(std::string id, std::string label, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = Kind::submenu;
  item.id = std::move(id);
  item.label = std::move(label);
  item.items = std::move(items);
  return item;
}

std::optional<char> accelerator_key(std::string_view accelerator) {
  constexpr std::string_view prefix = "Ctrl+";
  // Exactly one character may follow the prefix: "Ctrl+S" gives 's', while "Ctrl+Shift+S", with 12
  // characters instead of 6, and an empty text give nothing.
  if (accelerator.size() != prefix.size() + 1 || !accelerator.starts_with(prefix)) return std::nullopt;
  const char key = accelerator.back();
  // Keeps printable ASCII without the space. A byte of 0x80 or more fails one of the two tests
  // whether char is signed or not.
  if (key <= ' ' || key > '~') return std::nullopt;
  return lower(key);
}

const MenuItem* find_accelerated(const Menu& menu, char key) {
  const char wanted = lower(key);
  // Both sides are in lower case, so 'S' and 's' both find "Ctrl+S". An item without a usable
  // accelerator yields nullopt, which equals no character.
  return find_in(menu.submenus, [wanted](const MenuItem& item) { return accelerator_key(item.accelerator) == wanted; });
}

const MenuItem* find_own_item(const Menu& menu, std::string_view id) {
  return find_in(menu.submenus,
                 [id](const MenuItem& item) { return item.role == MenuRole::none && item.id == id; });
}

Result<void> MenuBar::set_menu(Menu menu) {
  if (!runtime::is_main_thread()) return fail("menu-set-off-main-thread");
  auto shared = std::make_shared<const Menu>(std::move(menu));
  // Shown before it is stored: when show() fails, its error is returned and the stored menu and
  // generation stay as they were.
  TRY(show(*shared));
  std::lock_guard lock(mutex_);
  menu_ = std::move(shared);
  ++generation_;
  return {};
}

std::uint64_t MenuBar::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::shared_ptr<const Menu> MenuBar::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

void MenuBar::set_handler(MenuHandler handler) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, so activate_item() has one test to make. The shared
  // pointer keeps a running handler alive when another replaces it.
  handler_ = handler ? std::make_shared<const MenuHandler>(std::move(handler)) : nullptr;
}

bool MenuBar::activate_item(std::string_view id) {
  std::shared_ptr<const Menu> menu;
  std::shared_ptr<const MenuHandler> handler;
  {
    std::lock_guard lock(mutex_);
    menu = menu_;
    handler = handler_;
  }
  if (!menu || !find_own_item(*menu, id)) return false;
  // Outside the lock: the handler may set the next menu.
  if (handler) (*handler)(app_, id);
  // True means that the current menu has the item, even when no handler is set.
  return true;
}

void MenuBar::activate_role(MenuRole role) {
  // Handled before the search for a focused window, so quitting works without one.
  if (role == MenuRole::quit) {
    // The exit gate decides, as for every quit request.
    app_.request_exit(0);
    return;
  }
  // Stays null when no window has the focus; the window actions below are then skipped and `done`
  // remains a success.
  std::shared_ptr<Window> focused;
  for (auto& w : app_.windows())
    if (w->state().focused) {
      focused = std::move(w);
      break;
    }
  Result<void> done;
  switch (role) {
    case MenuRole::toggle_fullscreen:
      if (focused) done = focused->set_fullscreen(!focused->state().fullscreen);
      break;
    case MenuRole::minimize:
      if (focused) done = focused->minimize();
      break;
    case MenuRole::zoom:
      // Acts as a toggle, like fullscreen above: a window that is already maximized is restored.
      if (focused) done = focused->set_maximized(!focused->state().maximized);
      break;
    case MenuRole::close_window:
      if (focused) done = focused->close();
      break;
    default:
      // Roles without a case here, such as copy or about, need no focused window at this point.
      run_role(role);
      break;
  }
  if (!done)
    app_.report_error("menu-standard-item-error", std::move(done).error().context(
                                                      "menu-standard-item " + std::string(menu_role_name(role))));
}

bool MenuBar::activate_accelerator(char key) {
  std::shared_ptr<const Menu> menu = this->menu();
  if (!menu) return false;
  const MenuItem* item = find_accelerated(*menu, key);
  if (!item) return false;
  // Copied: the click may replace the menu that holds the item.
  const MenuRole role = item->role;
  const std::string id = item->id;
  if (role == MenuRole::none)
    activate_item(id);
  else
    activate_role(role);
  // True says that an item has this key, not that its action succeeded; activate_role() reports
  // failed window actions itself.
  return true;
}

}  // namespace quenlo::shell
