#pragma once
// The desktop shell is a module of its own (GTK and WebKit come with it),
// loaded only when the desktop starts: the program without windows never maps
// or relocates those libraries. The module's one exported function, named
// kDesktopEntryName, returns these entries.
#include <filesystem>
#include <functional>
#include <memory>

#include "error/error.hpp"
#include "runtime/fwd.hpp"
#include "shell/app.hpp"

namespace quenlo::shell::gtk {

struct DesktopEntry {
  // GtkApp::open_display.
  Result<void> (*open_display)();
  // A GtkApp serving the IPC socket; `on_ready` gets the socket's path.
  std::unique_ptr<App> (*make_app)(runtime::Runtime& runtime,
                                   std::function<void(const std::filesystem::path&)> on_ready);
};

// extern "C": found with dlsym; returns a DesktopEntry that lives as long as the module.
inline constexpr char kDesktopEntryName[] = "quenlo_desktop_entry";

}  // namespace quenlo::shell::gtk
