#pragma once
// The application menu on GTK: a GMenuModel shown as the main window's
// GtkMenuBar, its items' actions under "menu.", the standard ones on the
// focused window.
#include <memory>

#include "shell/gtk/gtk_window.hpp"
#include "shell/menu.hpp"

namespace quenlo::shell::gtk {

class GtkMenuBarModel final : public MenuBar {
 public:
  GtkMenuBarModel(App& app, std::shared_ptr<WindowHost> host);
  ~GtkMenuBarModel() override;

 protected:
  Result<void> show(const Menu& menu) override;
  void run_role(MenuRole role) override;

 private:
  void show_about();

  const std::shared_ptr<WindowHost> host_;
};

}  // namespace quenlo::shell::gtk
