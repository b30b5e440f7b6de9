// A window that other windows can drag from, for the drop tests: its whole
// area starts a drag of the files or the text given.
//   drag_source X Y files PATH...   a text/uri-list of the paths
//   drag_source X Y text TEXT       plain text only
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;
std::string text;

void data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer) {
  if (!uris.empty()) {
    std::vector<gchar*> list;
    for (auto& uri : uris) list.push_back(uri.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(selection, list.data());
  } else {
    gtk_selection_data_set_text(selection, text.c_str(), -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 5) return 2;
  const bool files = std::strcmp(argv[3], "files") == 0;
  for (int i = 4; i < argc; ++i) {
    if (files) {
      gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
      if (uri == nullptr) return 2;
      uris.emplace_back(uri);
      g_free(uri);
    } else {
      text = argv[i];
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  if (files)
    gtk_target_list_add_uri_targets(targets, 0);
  else
    gtk_target_list_add_text_targets(targets, 0);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_set_target_list(area, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(data_get), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
