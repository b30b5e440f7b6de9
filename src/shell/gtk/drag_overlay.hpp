#pragma once
// The drag overlay of a webview on GTK: file drags (text/uri-list and
// x-special/gnome-copied-files) are taken before the engine sees them and
// reported on the overlay's drag channel; every other drag, and every click,
// still reaches the page. With `track_mouse`, the pointer entering and
// leaving the webview is reported on the mouse channel.
#include <memory>
#include <string>

#include "shell/drag_overlay.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace quenlo::shell::gtk {

// On the main thread, before the webview is shown. The view keeps the state
// (its senders) until it is destroyed.
void attach_drag_overlay(WebKitWebView* view, std::string window_label, std::shared_ptr<DragOverlayState> state);

// The local paths of a dragged file list: a uri-list, or GNOME's copied
// files after their operation line; entries that are not local files are
// left out, and so are those keeps_dragged_path refuses.
std::vector<std::string> dragged_paths(std::string_view data, bool gnome_copied_files, bool skip_temporary_folders);

}  // namespace quenlo::shell::gtk
