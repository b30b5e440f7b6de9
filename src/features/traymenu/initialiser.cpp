/*
 * Keeps one tray item in step with the configuration and the translations, and routes its clicks.
 * build_tray gathers the texts, then creates the item or renews the one that already has the
 * configured id, so it serves both the start and each refresh. setup builds, subscribes, builds
 * once more and only then spawns the watcher. A menu click comes back as an entry's id, which
 * on_menu_event compares with the configuration the entries were made from.
 */
#include "features/traymenu/initialiser.hpp"

#include <utility>
#include <vector>

#include "corvane/config/models.hpp"
#include "corvane/resources/resources.hpp"
#include "features/dockicon/dockicon.hpp"
#include "features/l10n/localiser.hpp"
#include "features/mainwindow/mainwindow.hpp"
#include "features/popover/manager.hpp"
#include "features/settings/window.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace quenlo::features::traymenu::initialiser {

namespace {

namespace cc = corvane::config_change;
using corvane::config::models::QuenloConfig;

struct EntryText {
  // Points into the configuration, which has to outlive the table.
  const corvane::config::models::MenuItemConfig* item;
  const char* title_id;
  const char* context;
};

// The entries come out in the order of the table; one without a keyboard shortcut gets an empty
// string for it.
std::vector<shell::TrayMenuEntry> menu_entries(const shell::App& app, const QuenloConfig& config) {
  const auto& items = config.menu.items;
  const EntryText entries[] = {
      {&items.quit, "tray_menu_item_quit_title", "menu-item-create-quit"},
      {&items.show_main_window, "tray_menu_item_show_main_window_title", "menu-item-create-show-main-window"},
      {&items.settings, "app_menu_item_settings_title", "menu-item-create-settings"},
      {&items.dock_visibility, "tray_menu_item_toggle_app_icon_title", "menu-item-create-dock-visibility"},
  };
  std::vector<shell::TrayMenuEntry> out;
  for (const auto& entry : entries)
    out.push_back({entry.item->id, l10n::Localiser::text(app, entry.title_id), entry.item->keyboard.value_or("")});
  return out;
}

runtime::Task<void> toggle_dock_icon_task(shell::App* app) { co_await dockicon::toggle_dock_icon(*app); }

}  // namespace

Result<void> build_tray(shell::App& app) {
  const auto config = app.state().get<const QuenloConfig>();
  const auto tray = app.state().try_get<shell::Tray>();
  if (!tray) return fail(Error::msg("tray-unavailable").context("tray-build"));
  std::vector<shell::TrayMenuEntry> menu = menu_entries(app, *config);
  std::string tooltip = l10n::Localiser::text(app, kTooltipId);
  const std::string& id = config->menu.id;
  // An existing item keeps its icon and its click handlers. The icon file is not looked up on this
  // path, so a refresh cannot fail on it.
  if (tray->has_item(id)) {
    // The tooltip goes first: when the menu then fails, the new tooltip is already in place.
    TRY_CTX(tray->set_tooltip(id, std::move(tooltip)), "tray-set-tooltip");
    TRY_CTX(tray->set_menu(id, std::move(menu)), "tray-set-menu");
    return {};
  }
  const std::string path = TRY_CTX(corvane::resources::resolve_resource_path(kIconPath), "tray-icon-path");
  shell::TrayIcon icon = TRY_CTX(tray->load_icon(path), "tray-icon-from-path");
  TRY_CTX(tray->build(id, std::move(icon), std::move(tooltip), std::move(menu), &on_menu_event,
                      [](shell::App& owner) { on_tray_icon_event(owner); }),
          "tray-build");
  return {};
}

// The pointer is used once the main thread gets to it, so the app has to outlive the task.
runtime::Task<Result<void>> build_tray_task(shell::App* app) {
  co_return co_await runtime::run_on_main_thread([app] { return build_tray(*app); });
}

runtime::Task<void> watch_language_changes(shell::App& app, runtime::Receiver<cc::ChangeKind> receiver) {
  shell::App* owner = &app;
  // The kind of change is ignored by both functions: whichever arrives, tooltip and menu are
  // rebuilt whole and a failure has the same id.
  cc::Subscriber subscriber{
      .kinds = cc::kTrayMenuKinds,
      .react = [owner](cc::ChangeKind) { return build_tray_task(owner); },
      .failure_id = [](cc::ChangeKind) { return std::string("tray-menu-refresh-after-language-change-error"); },
  };
  co_await cc::run_subscriber(app, std::move(receiver), std::move(subscriber));
}

// The ids are compared in turn, so if two entries were configured with the same id, the earlier
// branch would take the click, quit before all others.
void on_menu_event(shell::App& app, std::string_view id) {
  const auto config = app.state().get<const QuenloConfig>();
  const auto& items = config->menu.items;
  if (id == items.quit.id) {
    // The exit gate holds it for the terminate veto, which decides.
    (void)app.request_exit(0);
  } else if (id == items.show_main_window.id) {
    if (auto shown = mainwindow::show_main_window_on_main_thread(app, true); !shown)
      app.report_error("menu-show-main-window-error", shown.error());
  } else if (id == items.dock_visibility.id) {
    (void)app.spawn(toggle_dock_icon_task(&app));
  } else if (id == items.settings.id) {
    settings::show_settings_general_page(app);
  } else {
    // An id that matches no entry is reported and otherwise has no effect.
    app.report_error("unknown-menu-item-warning", Error::msg("menu_item_id = " + std::string(id)));
  }
}

void on_tray_icon_event(shell::App& app) { popover::manager::toggle_from_app(app, false); }

runtime::Task<void> setup(shell::App& app) {
  // An app without a tray (the start-up's own tests) has no item to build.
  if (!app.state().try_get<shell::Tray>()) co_return;
  if (auto built = co_await build_tray_task(&app); !built) {
    app.report_error("menu-bar-setup-error", built.error());
    co_return;
  }
  // Subscribing has to come before the second build. A change before this line is picked up by
  // that build, and a later one waits in the receiver for the watcher.
  auto receiver = cc::subscribe_channel(*cc::Mediator::managed(app));
  // Translations that came between the build and the subscription brought a
  // notice nobody heard.
  if (auto again = co_await build_tray_task(&app); !again)
    app.report_error("tray-menu-refresh-after-language-change-error", again.error());
  // Started even when the second build failed: the item from the first build exists, and the next
  // change tries again.
  app.spawn(watch_language_changes(app, std::move(receiver)));
}

}  // namespace quenlo::features::traymenu::initialiser
