/*
 * Turns a Menu into the GMenu tree and action group behind a GTK menu bar. The entries share two
 * actions, one for plain items and one for roles, and a string target carries the item's id or the
 * role's name. show builds both parts, parks them in the shared WindowHost and hands them to the
 * window labelled menu_window. A click comes back through activated, which passes the string to
 * the MenuBar base class, while run_role sends editing commands to the focused window or opens the
 * about dialog.
 */
#include "shell/gtk/menu_bar.hpp"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "runtime/main_thread.hpp"
#include "shell/context/context.hpp"

namespace quenlo::shell::gtk {
namespace {

constexpr const char* kItemAction = "item";
constexpr const char* kRoleAction = "role";

// "Ctrl+," as GTK writes it: "<Control>comma".
std::string gtk_accelerator(std::string_view accelerator) {
  const auto key = accelerator_key(accelerator);
  if (!key) return {};
  const char* name = gdk_keyval_name(gdk_unicode_to_keyval(static_cast<guint32>(*key)));
  return name ? std::string("<Control>") + name : std::string();
}

// GTK reads "_" in a menu label as the mnemonic's mark: the texts we show
// are shown as they are.
std::string literal_label(std::string_view label) {
  std::string out;
  // A doubled mark is drawn as one underscore: "my_file" goes out as "my__file" and reads
  // "my_file" on screen.
  for (const char c : label) out.append(c == '_' ? "__" : std::string(1, c));
  return out;
}

// The target string, not the action name, tells entries apart, so no action per item is needed.
// The setter takes over the floating variant; the caller owns the returned item and must unref it.
GMenuItem* gmenu_item(const MenuItem& item) {
  GMenuItem* out = g_menu_item_new(literal_label(item.label).c_str(), nullptr);
  if (item.role == MenuRole::none)
    g_menu_item_set_action_and_target_value(out, (std::string("menu.") + kItemAction).c_str(),
                                            g_variant_new_string(item.id.c_str()));
  else
    g_menu_item_set_action_and_target_value(out, (std::string("menu.") + kRoleAction).c_str(),
                                            g_variant_new_string(std::string(menu_role_name(item.role)).c_str()));
  if (const std::string accel = gtk_accelerator(item.accelerator); !accel.empty())
    g_menu_item_set_attribute(out, "accel", "s", accel.c_str());
  return out;
}

GMenu* gmenu(const std::vector<MenuItem>& items);

// Separators become section boundaries; an empty section is left out.
void append_sections(GMenu* menu, const std::vector<MenuItem>& items) {
  GMenu* section = g_menu_new();
  // Appends the section gathered so far, if it has entries, and starts a fresh one. The menu holds
  // its own reference, so ours is dropped either way. With A, separator, separator, B the second
  // separator finds an empty section and adds nothing, which leaves two sections, [A] and [B].
  const auto close_section = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::separator: close_section(); break;
      case MenuItem::Kind::submenu: {
        GMenu* sub = gmenu(item.items);
        g_menu_append_submenu(section, literal_label(item.label).c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
        break;
      }
      case MenuItem::Kind::item: {
        GMenuItem* entry = gmenu_item(item);
        g_menu_append_item(section, entry);
        g_object_unref(entry);
        break;
      }
    }
  }
  // The last section has no separator to close it and would be lost without this call. The new
  // empty section it leaves behind is what the next line frees.
  close_section();
  g_object_unref(section);
}

GMenu* gmenu(const std::vector<MenuItem>& items) {
  GMenu* menu = g_menu_new();
  append_sections(menu, items);
  return menu;
}

std::optional<MenuRole> role_named(std::string_view name) {
  // Undoes what gmenu_item wrote by comparing names. A role absent from this list can still be
  // shown, but activated would ignore it, so a new role needs an entry here too.
  for (const MenuRole role :
       {MenuRole::about, MenuRole::undo, MenuRole::redo, MenuRole::cut, MenuRole::copy, MenuRole::paste,
        MenuRole::select_all, MenuRole::toggle_fullscreen, MenuRole::minimize, MenuRole::zoom, MenuRole::close_window,
        MenuRole::quit})
    if (menu_role_name(role) == name) return role;
  return std::nullopt;
}

void activated(GSimpleAction* action, GVariant* parameter, gpointer data) {
  auto* bar = static_cast<MenuBar*>(data);
  if (!parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  const std::string_view value = g_variant_get_string(parameter, nullptr);
  if (std::string_view(g_action_get_name(G_ACTION(action))) == kItemAction) {
    bar->activate_item(value);
  } else if (auto role = role_named(value)) {
    bar->activate_role(*role);
  }
}

std::shared_ptr<GtkShellWindow> focused_window(const WindowHost& host) {
  std::lock_guard lock(host.mutex);
  // Goes by each window's cached state, in label order, and may find none. The returned pointer
  // keeps the window alive after the lock is released.
  for (const auto& [label, w] : host.by_label)
    if (w->state().focused) return w;
  return nullptr;
}

}  // namespace

GtkMenuBarModel::GtkMenuBarModel(App& app, std::shared_ptr<WindowHost> host) : MenuBar(app), host_(std::move(host)) {}

GtkMenuBarModel::~GtkMenuBarModel() {
  if (host_->menu) g_object_unref(host_->menu);
  if (host_->menu_actions) g_object_unref(host_->menu_actions);
  host_->menu = nullptr;
  host_->menu_actions = nullptr;
}

Result<void> GtkMenuBarModel::show(const Menu& menu) {
  if (!runtime::is_main_thread()) return fail("menu-show-off-main-thread");
  GMenu* model = g_menu_new();
  for (const MenuItem& submenu : menu.submenus) {
    GMenu* sub = gmenu(submenu.items);
    g_menu_append_submenu(model, literal_label(submenu.label).c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  GSimpleActionGroup* actions = g_simple_action_group_new();
  for (const char* name : {kItemAction, kRoleAction}) {
    // The string parameter type must match the targets set in gmenu_item, or GTK would show the
    // entries as disabled.
    GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(activated), static_cast<MenuBar*>(this));
    g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
    g_object_unref(action);
  }
  if (host_->menu) g_object_unref(host_->menu);
  if (host_->menu_actions) g_object_unref(host_->menu_actions);
  // The references from the two constructors pass to the host here, so this method unrefs neither;
  // the next show or the destructor does.
  host_->menu = G_MENU_MODEL(model);
  host_->menu_actions = G_ACTION_GROUP(actions);
  std::shared_ptr<GtkShellWindow> window;
  {
    std::lock_guard lock(host_->mutex);
    // The lock covers the lookup alone, and set_menu_bar runs after it on a window the copied
    // pointer keeps alive. Without such a window the menu just stays in the host and the call
    // still succeeds.
    const auto it = host_->by_label.find(host_->menu_window);
    if (it != host_->by_label.end()) window = it->second;
  }
  if (window) window->set_menu_bar(host_->menu, host_->menu_actions);
  return {};
}

void GtkMenuBarModel::run_role(MenuRole role) {
  if (role == MenuRole::about) {
    show_about();
    return;
  }
  const char* command = nullptr;
  switch (role) {
    case MenuRole::undo: command = "Undo"; break;
    case MenuRole::redo: command = "Redo"; break;
    case MenuRole::cut: command = "Cut"; break;
    case MenuRole::copy: command = "Copy"; break;
    case MenuRole::paste: command = "Paste"; break;
    case MenuRole::select_all: command = "SelectAll"; break;
    default: return;
  }
  if (auto window = focused_window(*host_)) window->run_editing_command(command);
}

void GtkMenuBarModel::show_about() {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dialog);
  if (const auto* own = app().context()) {
    gtk_about_dialog_set_program_name(about, own->package_info.name.c_str());
    gtk_about_dialog_set_version(about, context::application_version(own).c_str());
  }
  const auto current = menu();
  if (current && current->about.copyright) gtk_about_dialog_set_copyright(about, current->about.copyright->c_str());
  if (current && current->about.credits) {
    // One credit a line.
    std::vector<std::string> lines;
    // For "A\n\nB" the passes see "A", an empty line that is skipped, and "B", where the missing
    // newline ends the loop.
    std::string_view rest = *current->about.credits;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (!line.empty()) lines.emplace_back(line);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    std::vector<const gchar*> people;
    // Gathered once lines is complete: growing that vector could move its strings and leave these
    // pointers dangling. The closing null tells GTK where the array ends.
    for (const auto& line : lines) people.push_back(line.c_str());
    people.push_back(nullptr);
    if (lines.size() > 0) gtk_about_dialog_add_credit_section(about, "Credits", people.data());
  }
  if (auto window = focused_window(*host_); window && window->gtk_window()) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), window->gtk_window());
    // The application's own picture, not the theme's missing-image one.
    if (GdkPixbuf* icon = gtk_window_get_icon(window->gtk_window())) gtk_about_dialog_set_logo(about, icon);
  }
  // The method returns while the dialog is still open, so its response, closing included, has to
  // destroy it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace quenlo::shell::gtk
