#include "shell/gtk/drag_overlay.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <optional>

#include "runtime/runtime.hpp"

namespace quenlo::shell::gtk {
namespace {

constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeCopiedFiles = "x-special/gnome-copied-files";

// One webview's overlay, on the main thread; freed with the view.
struct Overlay {
  std::string label;
  std::shared_ptr<DragOverlayState> state;
  // A file drag is over the view; its enter went out.
  bool entered = false;
  bool enter_sent = false;
  // What each data request still on its way is for, oldest first.
  enum class Want : std::uint8_t { enter, drop };
  std::deque<Want> wants{};
  DragPosition position{};
  bool alt = false;
  // The leave GTK reports just before a drop waits for this idle call.
  guint leave_source = 0;
  bool pointer_inside = false;
};

// The file form the drag offers, if any: the uri-list before GNOME's form.
GdkAtom file_target(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  const GdkAtom gnome = gdk_atom_intern_static_string(kGnomeCopiedFiles);
  bool has_gnome = false;
  for (GList* l = gdk_drag_context_list_targets(context); l != nullptr; l = l->next) {
    const auto atom = static_cast<GdkAtom>(l->data);
    if (atom == uri_list) return uri_list;
    if (atom == gnome) has_gnome = true;
  }
  return has_gnome ? gnome : GDK_NONE;
}

void try_send(const Overlay& overlay, DragOverlayEvent event) {
  // A report that finds the previous one unread is dropped: the view never waits.
  (void)overlay.state->drag.try_send(std::move(event));
}

DragPosition position_of(gint x, gint y) {
  return {saturating_i32(static_cast<double>(x)), saturating_i32(static_cast<double>(y))};
}

// Alt at this moment, as the server sees the pointer's modifiers (Mod1).
bool alt_held(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
  return (mask & GDK_MOD1_MASK) != 0;
}

GdkDragAction copy_action(GdkDragContext* context) {
  const GdkDragAction offered = gdk_drag_context_get_actions(context);
  if ((offered & GDK_ACTION_COPY) != 0) return GDK_ACTION_COPY;
  return gdk_drag_context_get_suggested_action(context);
}

void reset(Overlay& overlay) {
  overlay.entered = false;
  overlay.enter_sent = false;
}

void cancel_leave(Overlay& overlay) {
  if (overlay.leave_source != 0) g_source_remove(overlay.leave_source);
  overlay.leave_source = 0;
}

// The drop's messages wait for room, so that its error and the drop itself
// both arrive.
runtime::Task<void> send_drop(runtime::Sender<DragOverlayEvent> sender, std::optional<std::string> failure,
                              DragOverlayEvent drop) {
  if (failure) {
    DragOverlayEvent error{.kind = DragOverlayEvent::Kind::error, .message = std::move(*failure)};
    Result<void> sent = co_await sender.send(std::move(error));
    if (!sent) co_return;
  }
  Result<void> sent = co_await sender.send(std::move(drop));
  ignore_error(sent, "a closed channel means the window is gone");
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& overlay = *static_cast<Overlay*>(data);
  const GdkAtom target = file_target(context);
  if (target == GDK_NONE) return FALSE;  // the page's own drag
  cancel_leave(overlay);
  overlay.position = position_of(x, y);
  if (!overlay.entered) {
    overlay.entered = true;
    overlay.wants.push_back(Overlay::Want::enter);
    gtk_drag_get_data(widget, context, target, time);
  } else if (overlay.enter_sent) {
    try_send(overlay, {.kind = DragOverlayEvent::Kind::over, .position = overlay.position});
  }
  gdk_drag_status(context, copy_action(context), time);
  return TRUE;
}

gboolean leave_now(gpointer data) {
  auto& overlay = *static_cast<Overlay*>(data);
  overlay.leave_source = 0;
  const bool sent_enter = overlay.enter_sent;
  reset(overlay);
  if (sent_enter) try_send(overlay, {.kind = DragOverlayEvent::Kind::leave});
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto& overlay = *static_cast<Overlay*>(data);
  if (!overlay.entered) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK reports a leave right before every drop: only one that no drop
  // follows is a leave.
  if (overlay.leave_source == 0) overlay.leave_source = g_idle_add(leave_now, &overlay);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& overlay = *static_cast<Overlay*>(data);
  const GdkAtom target = file_target(context);
  if (!overlay.entered || target == GDK_NONE) return FALSE;
  cancel_leave(overlay);
  overlay.position = position_of(x, y);
  overlay.alt = alt_held(widget);
  overlay.wants.push_back(Overlay::Want::drop);
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                 guint time, gpointer data) {
  auto& overlay = *static_cast<Overlay*>(data);
  if (overlay.wants.empty()) return;  // asked for by the page
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const Overlay::Want want = overlay.wants.front();
  overlay.wants.pop_front();
  const gint length = gtk_selection_data_get_length(selection);
  const bool read = length >= 0;
  const bool gnome =
      gtk_selection_data_get_target(selection) == gdk_atom_intern_static_string(kGnomeCopiedFiles);
  std::string_view bytes;
  if (read && length > 0)
    bytes = {reinterpret_cast<const char*>(gtk_selection_data_get_data(selection)), static_cast<std::size_t>(length)};
  if (want == Overlay::Want::enter) {
    if (!overlay.entered || overlay.enter_sent) return;
    overlay.enter_sent = true;
    try_send(overlay, {.kind = DragOverlayEvent::Kind::enter,
                       .position = overlay.position,
                       .paths = dragged_paths(bytes, gnome, false)});
    return;
  }
  DragOverlayEvent drop{.kind = DragOverlayEvent::Kind::drop,
                        .position = overlay.position,
                        .paths = dragged_paths(bytes, gnome, true),
                        .alt_is_pressed = overlay.alt};
  std::optional<std::string> failure;
  if (!read) failure = "drag-data-read-error the source sent no file list";
  reset(overlay);
  gtk_drag_finish(context, read ? TRUE : FALSE, FALSE, time);
  runtime::spawn(send_drop(overlay.state->drag, std::move(failure), std::move(drop)));
}

gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto& overlay = *static_cast<Overlay*>(data);
  // Moves between the view's own parts are no crossing of the view.
  if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  const bool inside = event->type == GDK_ENTER_NOTIFY;
  if (inside != overlay.pointer_inside) {
    overlay.pointer_inside = inside;
    (void)overlay.state->mouse.try_send(inside ? kPointerEntered : kPointerExited);
  }
  return FALSE;  // the page sees the pointer too
}

void free_overlay(gpointer data) {
  auto* overlay = static_cast<Overlay*>(data);
  cancel_leave(*overlay);
  delete overlay;
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<std::string> dragged_paths(std::string_view data, bool gnome_copied_files, bool skip_temporary_folders) {
  std::vector<std::string> paths;
  std::string_view rest = data;
  if (gnome_copied_files) next_line(rest);  // "copy" or "cut"
  while (!rest.empty()) {
    const std::string line(next_line(rest));
    if (line.empty() || line.starts_with('#') || line.find('\0') != std::string::npos) continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    // Not a file URI, or one of another machine's files.
    const bool local = path != nullptr && (host == nullptr || g_strcmp0(host, "localhost") == 0);
    std::string kept(local ? path : "");
    g_free(path);
    g_free(host);
    if (!local) continue;
    if (keeps_dragged_path(kept, skip_temporary_folders)) paths.push_back(std::move(kept));
  }
  return paths;
}

void attach_drag_overlay(WebKitWebView* view, std::string window_label, std::shared_ptr<DragOverlayState> state) {
  if (view == nullptr || !state) return;
  auto* overlay = new Overlay();
  overlay->label = std::move(window_label);
  overlay->state = std::move(state);
  GObject* object = G_OBJECT(view);
  g_object_set_data_full(object, "quenlo-drag-overlay", overlay, free_overlay);
  // Connected before the engine's own handlers (its class handlers run
  // last): ours answer file drags and stop there; any other drag goes on.
  g_signal_connect(object, "drag-motion", G_CALLBACK(on_motion), overlay);
  g_signal_connect(object, "drag-leave", G_CALLBACK(on_leave), overlay);
  g_signal_connect(object, "drag-drop", G_CALLBACK(on_drop), overlay);
  g_signal_connect(object, "drag-data-received", G_CALLBACK(on_received), overlay);
  if (overlay->state->track_mouse) {
    gtk_widget_add_events(GTK_WIDGET(view), GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(object, "enter-notify-event", G_CALLBACK(on_crossing), overlay);
    g_signal_connect(object, "leave-notify-event", G_CALLBACK(on_crossing), overlay);
  }
}

}  // namespace quenlo::shell::gtk
