#pragma once
// The tray on the desktop: a StatusNotifierItem while a watcher takes it,
// else a GtkStatusIcon in the XEmbed system tray (its menu on a right click,
// its geometry for placing what drops down from it).
#include <memory>

#include "shell/tray.hpp"

namespace quenlo::shell::gtk {

class StatusNotifier;

class GtkTray final : public Tray {
 public:
  explicit GtkTray(App& app);
  ~GtkTray() override;

  Result<TrayIcon> load_icon(const std::string& path) const override;

 protected:
  Result<void> show(const TrayState& state, const TrayIcon& icon) override;
  Result<void> update(const TrayState& state) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlo::shell::gtk
