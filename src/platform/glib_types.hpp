#pragma once
// GLib registers a type the first time it is asked for. A thread registering
// one that implements an interface takes the lock under which another thread
// may be setting up a class that waits for that very type: two threads making
// their first D-Bus or keyring calls together can deadlock for good. The
// program registers, on its one thread before any other starts, every such
// type its D-Bus and keyring clients use, so no later thread registers one.
namespace quenlo::platform {

void register_glib_types();

}  // namespace quenlo::platform
