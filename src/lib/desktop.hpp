#pragma once
// The desktop shell's module, loaded when a desktop starts, from where the
// install lays it beside the program: <prefix>/lib/quenlo/quenlo-desktop.so
// for <prefix>/bin/quenlo.
#include "error/error.hpp"
#include "shell/gtk/desktop_entry.hpp"

namespace quenlo::lib {

// The module's entries, loaded at the first call and kept for the process's
// life (GTK cannot be unloaded). Fails when the module is missing or does
// not load.
Result<const shell::gtk::DesktopEntry*> desktop_entry();

}  // namespace quenlo::lib
