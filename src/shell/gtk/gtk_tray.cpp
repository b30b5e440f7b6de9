/*
 * Shows the tray icon through a StatusNotifier, and through a GtkStatusIcon when the notifier
 * reports that it was not registered. show() starts the notifier, whose callbacks post to the main
 * thread and reach the tray there through a weak pointer; the GTK icon's signals call it directly.
 * Clicks and menu choices from both end in the same calls on the owner. The last TrayState is kept
 * because the fallback may come well after show() and has to start from the current texts and
 * menu.
 */
#include "shell/gtk/gtk_tray.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "runtime/main_thread.hpp"
#include "shell/app.hpp"
#include "shell/gtk/status_notifier.hpp"

namespace quenlo::shell::gtk {

// Main thread only, but for the notifier, which lives on its own thread and
// reaches the tray by posting.
struct GtkTray::Impl {
  // Null once the GtkTray is destroyed, so callbacks test it before each use.
  GtkTray* owner = nullptr;
  std::unique_ptr<StatusNotifier> notifier;
  // Prepared by show() in case the fallback is needed. It stays null when the icon's size and data
  // disagree, and then fall_back() shows nothing.
  GdkPixbuf* pixbuf = nullptr;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  TrayState last;

  // The icon and the pixbuf are references held here and are given back; the menu is a widget of
  // its own and has to be destroyed.
  ~Impl() {
    notifier.reset();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (icon) g_object_unref(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (menu) gtk_widget_destroy(menu);
    if (pixbuf) g_object_unref(pixbuf);
  }

  // The id comes from the item itself, where rebuild_menu() attached it.
  static void chosen(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quenlo-tray-id"));
    if (self->owner && id) self->owner->menu_activated(id);
  }

  // Replaces the whole menu instead of comparing entries. Each item owns a copy of its id, freed
  // with the item, so the entries in `last` may change afterwards.
  void rebuild_menu() {
    if (menu) gtk_widget_destroy(menu);
    menu = gtk_menu_new();
    for (const auto& entry : last.menu) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
      g_object_set_data_full(G_OBJECT(item), "quenlo-tray-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(&Impl::chosen), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
  }

  // Empty without a GTK icon, and also when the system tray does not tell where the icon is.
  std::optional<TrayRect> geometry() const {
    if (!icon) return std::nullopt;
    GdkRectangle area{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const gboolean known = gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!known) return std::nullopt;
    return TrayRect{area.x, area.y, area.width, area.height};
  }

  static void activated(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->owner) self->owner->clicked(self->geometry());
  }

  // The null event makes GTK use the one being handled, which gives the menu its place.
  static void popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->menu) gtk_menu_popup_at_pointer(GTK_MENU(self->menu), nullptr);
  }

  static gboolean size_changed(GtkStatusIcon*, gint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->owner) self->owner->set_rect(self->geometry());
    // FALSE tells GTK that no picture was supplied for the new size, so it scales the icon itself.
    return FALSE;
  }

  // No watcher took the item: the XEmbed tray's icon stands in.
  void fall_back() {
    // A second refusal finds the icon in place and changes nothing.
    if (icon || !pixbuf) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_tooltip_text(icon, last.tooltip.c_str());
    gtk_status_icon_set_title(icon, last.tooltip.c_str());
    gtk_status_icon_set_visible(icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon, "activate", G_CALLBACK(&Impl::activated), this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(&Impl::popup), this);
    g_signal_connect(icon, "size-changed", G_CALLBACK(&Impl::size_changed), this);
    // update() rebuilds the menu only while there is an icon, so the first menu has to be made
    // here.
    rebuild_menu();
    if (owner) owner->set_host(TrayHost::status_icon);
  }
};

// Impl is shared so that the notifier's callbacks can hold it weakly.
GtkTray::GtkTray(App& app) : Tray(app), impl_(std::make_shared<Impl>()) { impl_->owner = this; }

GtkTray::~GtkTray() {
  // The notifier's callbacks may still be queued for the main thread.
  impl_->owner = nullptr;
  impl_->notifier.reset();
}

Result<TrayIcon> GtkTray::load_icon(const std::string& path) const {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) {
    std::string text = error ? error->message : "unreadable";
    g_clear_error(&error);
    return fail(text);
  }
  // Adding alpha gives a new pixbuf with four bytes a pixel whatever the file had, which the row
  // copy below counts on.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (!rgba) return fail("tray-icon-convert " + path);
  TrayIcon icon{static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba)),
                static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba)),
                {}};
  // Rows may be padded, so the start of a row is found by the stride and only its pixels are
  // copied: at width 22 that is 88 bytes a row, even if rows lie 96 bytes apart.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  for (std::uint32_t row = 0; row < icon.height; ++row)
    icon.rgba.insert(icon.rgba.end(), pixels + static_cast<std::size_t>(row) * stride,
                     pixels + static_cast<std::size_t>(row) * stride + std::size_t{icon.width} * 4);
  g_object_unref(rgba);
  return icon;
}

// The result tells whether the notifier could start. Whether the desktop took the item comes
// later, through `registered`.
Result<void> GtkTray::show(const TrayState& state, const TrayIcon& icon) {
  Impl& impl = *impl_;
  impl.last = state;
  // The data must fit the size exactly, 22x22 needing 1936 bytes, because the pixbuf reads that
  // much from it.
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    impl.pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
  }
  // A strong pointer would make the notifier, which Impl owns, keep Impl alive in a circle.
  std::weak_ptr<Impl> weak = impl_;
  StatusNotifier::Callbacks callbacks{
      .registered =
          [weak](bool registered) {
            // The task holds the weak pointer too and looks again when it runs, as the tray may go
            // between the post and its turn.
            ignore_error(runtime::post_to_main_thread([weak, registered] {
                           const auto self = weak.lock();
                           if (!self || !self->owner) return;
                           if (registered)
                             self->owner->set_host(TrayHost::status_notifier);
                           else
                             self->fall_back();
                         }),
                         "a loop that ended has no tray to show");
          },
      .activated =
          [weak](std::int32_t x, std::int32_t y) {
            // The point where the desktop was clicked stands for the item's
            // lower-left corner.
            ignore_error(runtime::post_to_main_thread([weak, x, y] {
                           const auto self = weak.lock();
                           if (self && self->owner) self->owner->clicked(TrayRect{x, y, 0, 0});
                         }),
                         "a loop that ended has no popover to toggle");
          },
      .chosen =
          [weak](std::string id) {
            ignore_error(runtime::post_to_main_thread([weak, id = std::move(id)] {
                           const auto self = weak.lock();
                           if (self && self->owner) self->owner->menu_activated(id);
                         }),
                         "a loop that ended has no menu to act on");
          },
  };
  impl.notifier = std::make_unique<StatusNotifier>(std::move(callbacks));
  return impl.notifier->start(state.id, icon, state.tooltip, state.menu);
}

Result<void> GtkTray::update(const TrayState& state) {
  Impl& impl = *impl_;
  // Stored first: rebuild_menu() reads the entries from here, and so does a fallback that comes
  // later.
  impl.last = state;
  if (impl.icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(impl.icon, state.tooltip.c_str());
    gtk_status_icon_set_title(impl.icon, state.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    impl.rebuild_menu();
  }
  if (impl.notifier) return impl.notifier->update(state.tooltip, state.menu);
  return {};
}

}  // namespace quenlo::shell::gtk
