#pragma once
// The one object through which the program reads and changes the user
// settings that act outside the settings table. Built once per run by the
// setup hook and registered as managed state; everyone else takes that one.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/usersettings/main_window_always_on_top.hpp"
#include "features/usersettings/prevent_app_sleep.hpp"
#include "features/usersettings/shortcut_states.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::usersettings {

// The members for the three global shortcuts: the application, the store, a
// shared reference to the action's runtime state, and the lock that a set
// holds from its read of the runtime state to its store (two sets at once
// would otherwise both register, and one grab would leak).
namespace show_main_window_shortcut {
struct Service {
  shell::App* app;
  storage::Storage storage;
  RuntimeState state;
  std::shared_ptr<runtime::AsyncMutex> updating;
};
}  // namespace show_main_window_shortcut
namespace show_popover_shortcut {
struct Service {
  shell::App* app;
  storage::Storage storage;
  RuntimeState state;
  std::shared_ptr<runtime::AsyncMutex> updating;
};
}  // namespace show_popover_shortcut
namespace toggle_main_window_always_on_top_shortcut {
struct Service {
  shell::App* app;
  storage::Storage storage;
  RuntimeState state;
  std::shared_ptr<runtime::AsyncMutex> updating;
};
}  // namespace toggle_main_window_always_on_top_shortcut

namespace service {

inline constexpr std::string_view kWatchDirectoriesChangedEvent = "usersettings-watch-directories-changed";

// The payload of "usersettings-watch-directories-changed".
struct WatchDirectoriesChangedEvent {
  bool enabled = false;
  std::vector<std::string> directories;
};
template <class = void>
auto describe(codec::of<WatchDirectoriesChangedEvent>) {
  using E = WatchDirectoriesChangedEvent;
  return codec::record("WatchDirectoriesChangedEvent", codec::field("enabled", &E::enabled),
                       codec::field("directories", &E::directories));
}

// Immutable once built; what changes lives in the shared cells of its members.
class Service {
 public:
  // Needs the store and the three shortcut runtime states registered first: a
  // missing one stops the process ("state() called before manage() for ...").
  // Starts the prevent-sleep observer, which lives as long as the app: build
  // one service per run.
  static std::shared_ptr<Service> create(shell::App& app);
  // The registered service, or null when the setup hook never registered one.
  static std::shared_ptr<Service> try_managed(const shell::App& app);

  // The local API's bearer secret. A failed read or decode is the store's own
  // error; no stored secret is "store-get-embedded-webserver-api-secret".
  runtime::Task<Result<std::string>> get_embedded_webserver_api_secret() const;

  // Unset or unreadable: false.
  runtime::Task<bool> get_main_window_always_on_top_enabled() const;
  // Window first, then the store (see main_window_always_on_top.hpp).
  runtime::Task<Result<bool>> set_main_window_always_on_top_enabled(bool enabled) const;
  // Unset or unreadable: false.
  runtime::Task<bool> get_prevent_app_sleep_enabled() const;
  // Unset or unreadable: false.
  runtime::Task<bool> get_enable_watch_directories() const;
  // Unset or unreadable: none.
  runtime::Task<std::vector<std::string>> get_watch_directories() const;
  // Announces the stored flag and list to every window and every in-process
  // listener as "usersettings-watch-directories-changed"; a failure is
  // "usersettings-changed-emit watch-directories".
  runtime::Task<Result<void>> emit_watch_directories_changed() const;

  // Start-up operations, in the initialisation task's order; each failure is
  // reported under its own id and the next one runs.
  runtime::Task<void> init_main_window_always_on_top() const;
  runtime::Task<void> init_prevent_app_sleep() const;
  // The stored shortcut of each action registered (global_shortcuts.cpp).
  runtime::Task<void> init_show_main_window_shortcut() const;
  runtime::Task<void> init_show_popover_shortcut() const;
  runtime::Task<void> init_toggle_main_window_always_on_top_shortcut() const;

  shell::App& app() const { return *app_; }
  const storage::Storage& storage() const { return storage_; }
  shell::App& launch_at_login_app() const { return *launch_at_login_app_; }
  const main_window_always_on_top::Service& main_window_always_on_top() const { return main_window_always_on_top_; }
  const prevent_app_sleep::Service& prevent_app_sleep() const { return prevent_app_sleep_; }
  const show_main_window_shortcut::Service& show_main_window_shortcut() const { return show_main_window_shortcut_; }
  const show_popover_shortcut::Service& show_popover_shortcut() const { return show_popover_shortcut_; }
  const toggle_main_window_always_on_top_shortcut::Service& toggle_main_window_always_on_top_shortcut() const {
    return toggle_main_window_always_on_top_shortcut_;
  }

 private:
  Service(shell::App& app, storage::Storage storage, show_main_window_shortcut::Service show_main_window,
          show_popover_shortcut::Service show_popover,
          toggle_main_window_always_on_top_shortcut::Service toggle_always_on_top);

  shell::App* app_;
  storage::Storage storage_;
  shell::App* launch_at_login_app_;
  main_window_always_on_top::Service main_window_always_on_top_;
  prevent_app_sleep::Service prevent_app_sleep_;
  show_main_window_shortcut::Service show_main_window_shortcut_;
  show_popover_shortcut::Service show_popover_shortcut_;
  toggle_main_window_always_on_top_shortcut::Service toggle_main_window_always_on_top_shortcut_;
};

}  // namespace service
}  // namespace quenlo::features::usersettings
