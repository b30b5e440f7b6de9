// The desktop module's entry, the one symbol the program looks up in it.
#include <utility>

#include "shell/gtk/desktop_entry.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace {

using quenlo::shell::gtk::DesktopEntry;
using quenlo::shell::gtk::GtkApp;

std::unique_ptr<quenlo::shell::App> make_app(quenlo::runtime::Runtime& runtime,
                                             std::function<void(const std::filesystem::path&)> on_ready) {
  return std::make_unique<GtkApp>(runtime, quenlo::shell::gtk::GtkOptions{.on_ready = std::move(on_ready)});
}

constexpr DesktopEntry kEntry{.open_display = &GtkApp::open_display, .make_app = &make_app};

}  // namespace

extern "C" __attribute__((visibility("default"))) const DesktopEntry* quenlo_desktop_entry() { return &kEntry; }
