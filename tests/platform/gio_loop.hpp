#pragma once
// Test services that run a GLib loop on a thread of their own.
#include <gio/gio.h>

namespace quenlo::test {

// Ends `loop` from inside it: a quit sent before the loop runs would be lost,
// and the thread waiting on it would never end.
inline void quit_from_inside(GMainContext* context, GMainLoop* loop) {
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(quit, context);
  g_source_unref(quit);
}

}  // namespace quenlo::test
