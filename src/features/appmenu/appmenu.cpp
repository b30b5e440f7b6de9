/*
 * Builds the application's menu bar from fixed entries plus links read from the remote about
 * config, and acts on the entries chosen there. A build reads the config, turns it into a menu and
 * a list of links, sets the menu on the main thread, then stores the links' addresses in one
 * process-wide map. A menu event carries just an id: fixed ids open settings pages, others are
 * looked up in that map, and the address is checked before it is opened. Setup builds once,
 * attaches the event handler, subscribes to config changes, builds again and leaves a task running
 * that rebuilds on each change.
 */
#include "features/appmenu/appmenu.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "features/about/storage.hpp"
#include "features/l10n/localiser.hpp"
#include "features/settings/window.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"
#include "shell/context/context.hpp"

namespace quenlo::features::appmenu {
namespace {

using shell::MenuItem;
using shell::MenuRole;
namespace models = remote_config_manifest;

// An inclusive limit, counted in bytes, not characters: 2048 passes, 2049 is refused.
constexpr std::size_t kMaxUrlBytes = 2048;

// An untranslated message is recognised by the lookup handing back the id it was given. With the
// id "faq" the lookup is for "app_menu_remote_item_faq_title"; if that same string comes back, the
// config's own title is shown instead. An item without an id goes straight to its title.
std::string link_text(const models::about_item::Url& item, const Texts& texts) {
  if (!item.id) return item.title;
  const std::string message_id = "app_menu_remote_item_" + *item.id + "_title";
  std::string text = texts(message_id);
  return text == message_id ? item.title : text;
}

void append_links(std::vector<MenuItem>& items, const std::vector<RemoteMenuItem>& links) {
  for (const RemoteMenuItem& link : links) items.push_back(MenuItem::own(link.id, link.text));
}

// A refused address and a failed opening end in the same report, with the address as payload, so
// the error's own text tells them apart.
void open_link(shell::App& app, const std::string& url) {
  Result<void> opened = check_link_url(url);
  if (opened) opened = app.open_url(url);
  if (opened) return;
  const nlohmann::json payload{{"help_url", url}};
  app.report_error("open-help-menu-url-error", std::move(opened).error().context("linux-menu-open-help-url"),
                   &payload);
}

// The returned function keeps its own copy of the localiser handle. Without a localiser it echoes
// the id, which link_text reads as "no translation", so remote links still get their config
// titles.
Texts localiser_texts(const shell::App& app) {
  auto localiser = l10n::Localiser::try_managed(app);
  return [localiser](std::string_view id) { return localiser ? localiser->get(id) : std::string(id); };
}

}  // namespace

// Swaps the whole map, so links gone from the config stop resolving. The new map is filled before
// the lock is taken, which keeps readers waiting for a move only. Of two items with the same id
// the later one wins.
void RemoteMenuUrls::replace(const std::vector<RemoteMenuItem>& items) {
  std::map<std::string, std::string, std::less<>> urls;
  for (const RemoteMenuItem& item : items) urls.insert_or_assign(item.id, item.url);
  std::lock_guard lock(mutex_);
  urls_ = std::move(urls);
}

// Returns a copy: a reference into the map could dangle as soon as the lock is released and
// another build replaces the contents.
std::optional<std::string> RemoteMenuUrls::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = urls_.find(id);
  if (it == urls_.end()) return std::nullopt;
  return it->second;
}

RemoteMenuUrls& remote_menu_urls() {
  static RemoteMenuUrls urls;
  return urls;
}

// Ids are built from the position in the full config list, skipped entries included: if entry 0 is
// not a link and entry 1 is, the latter becomes "primary_url_1". An item flagged for both menus
// gets "help_url_1" as well, so the two prefixes keep the ids distinct in the shared map.
std::vector<RemoteMenuItem> link_items(const std::vector<models::AboutRemoteItem>& items, LinkSelector selector,
                                       const Texts& texts) {
  const std::string prefix = selector == LinkSelector::primary ? "primary_url_" : "help_url_";
  std::vector<RemoteMenuItem> out;
  for (std::size_t position = 0; position < items.size(); ++position) {
    const auto* url = std::get_if<models::about_item::Url>(&items[position]);
    if (!url) continue;
    // The flags are optional; an absent one counts as false and keeps the item out.
    const auto& flag = selector == LinkSelector::primary ? url->include_in_primary_menu : url->include_in_app_menu_help;
    if (!flag.value_or(false)) continue;
    out.push_back({prefix + std::to_string(position), link_text(*url, texts), url->url});
  }
  return out;
}

MenuModel menu_model(const Texts& texts, const std::optional<models::AboutRemoteConfig>& about,
                     std::string_view app_name) {
  MenuModel model;
  std::vector<RemoteMenuItem> primary;
  std::vector<RemoteMenuItem> help;
  if (about) {
    model.menu.about.copyright = about->about_metadata.copyright;
    model.menu.about.credits = about->about_metadata.credits;
    primary = link_items(about->items, LinkSelector::primary, texts);
    help = link_items(about->items, LinkSelector::help, texts);
  }

  std::vector<MenuItem> application{
      MenuItem::standard(MenuRole::about, texts("app_menu_item_about_title")),
      MenuItem::separator(),
      MenuItem::own("settings", texts("app_menu_item_settings_title"), "Ctrl+,"),
      MenuItem::own("settings_jobs_history", texts("app_menu_item_files_history_title")),
      MenuItem::own("settings_software_update", texts("app_menu_item_updates_title")),
  };
  // The separator comes only with links; otherwise it would sit directly against the one before
  // the quit item.
  if (!primary.empty()) {
    application.push_back(MenuItem::separator());
    append_links(application, primary);
  }
  // Services, Hide, Hide Others and Show All have no counterpart here.
  application.push_back(MenuItem::separator());
  application.push_back(MenuItem::standard(MenuRole::quit, "Quit " + std::string(app_name), "Ctrl+Q"));

  std::vector<MenuItem> edit{
      MenuItem::separator(),
      MenuItem::standard(MenuRole::undo, "Undo"),
      MenuItem::standard(MenuRole::redo, "Redo"),
      MenuItem::separator(),
      MenuItem::standard(MenuRole::cut, "Cut"),
      MenuItem::standard(MenuRole::copy, "Copy"),
      MenuItem::standard(MenuRole::paste, "Paste"),
      MenuItem::standard(MenuRole::select_all, "Select All"),
  };
  std::vector<MenuItem> view{MenuItem::standard(MenuRole::toggle_fullscreen, "Toggle Full Screen")};
  std::vector<MenuItem> window{
      MenuItem::standard(MenuRole::minimize, "Minimize"),
      MenuItem::standard(MenuRole::zoom, "Zoom"),
      MenuItem::standard(MenuRole::close_window, "Close Window"),
      MenuItem::separator(),
  };

  auto& submenus = model.menu.submenus;
  submenus.push_back(MenuItem::submenu("", texts("common_app_name_short"), std::move(application)));
  submenus.push_back(MenuItem::submenu("", texts("app_menu_parent_edit_title"), std::move(edit)));
  submenus.push_back(MenuItem::submenu("", texts("app_menu_parent_view_title"), std::move(view)));
  submenus.push_back(MenuItem::submenu("quenlo_window", texts("app_menu_parent_window_title"), std::move(window)));
  if (!help.empty()) {
    std::vector<MenuItem> help_items;
    append_links(help_items, help);
    submenus.push_back(MenuItem::submenu("", texts("app_menu_parent_help_title"), std::move(help_items)));
  }

  // Both lists were copied into menu items above, so primary can be moved from here. These links
  // carry the addresses that the menu items themselves lack.
  model.links = std::move(primary);
  model.links.insert(model.links.end(), help.begin(), help.end());
  return model;
}

// A failed config read still yields a menu, just without links; a missing menu bar or a failed
// set_menu ends the build with an error.
runtime::Task<Result<void>> build_app_menu(shell::App& app) {
  std::optional<models::AboutRemoteConfig> about;
  if (auto store = app.state().try_get<about::storage::Storage>()) {
    auto read = co_await store->get_remote_config();
    if (read)
      about = std::move(*read);
    else
      ignore_error(read, "without an about section the menu has no links");
  }
  const std::string app_name = app.context() ? app.context()->package_info.name : std::string();
  MenuModel model = menu_model(localiser_texts(app), about, app_name);
  auto bar = app.state().try_get<shell::MenuBar>();
  if (!bar) co_return fail("app-menu-no-menu-bar");
  shell::MenuBar* target = bar.get();
  // The menu is moved out when this runs, hence mutable, and it is good for one call only.
  auto install = [target, menu = std::move(model.menu)]() mutable { return target->set_menu(std::move(menu)); };
  CO_TRY_VOID_CTX(co_await runtime::run_on_main_thread(std::move(install)), "setup-menu");
  // Reached only after the menu was set, so a failed build leaves the earlier addresses in place.
  remote_menu_urls().replace(model.links);
  co_return Result<void>{};
}

// The reaction keeps a plain pointer to the app, so the app must outlive this task.
runtime::Task<void> rebuild_after_config_change(shell::App& app,
                                                runtime::Receiver<corvane::config_change::ChangeKind> receiver) {
  shell::App* owner = &app;
  corvane::config_change::Subscriber subscriber{
      .kinds = corvane::config_change::kAppMenuKinds,
      .react = [owner](corvane::config_change::ChangeKind) { return build_app_menu(*owner); },
      .failure_id = [](corvane::config_change::ChangeKind) {
        return std::string("app-menu-rebuild-after-about-config-change-error");
      },
  };
  co_await corvane::config_change::run_subscriber(app, std::move(receiver), std::move(subscriber));
}

// Link ids begin with "primary_url_" or "help_url_" and so cannot collide with the fixed ids. An
// id found in neither place is ignored without a report.
void handle_menu_event(shell::App& app, std::string_view id) {
  if (id == "settings") {
    settings::show_settings_general_page(app);
    return;
  }
  if (id == "settings_jobs_history" || id == "settings_software_update") {
    const bool history = id == "settings_jobs_history";
    if (auto shown = settings::show_settings_window(app, std::string(history ? "jobs-history" : "software-update"), {});
        !shown)
      app.report_error(history ? "app-menu-open-jobs-history-settings-error"
                               : "app-menu-open-software-update-settings-error",
                       shown.error());
    return;
  }
  // Copied out: the opener runs without the lock.
  std::optional<std::string> url = remote_menu_urls().find(id);
  if (url) open_link(app, *url);
}

Result<void> check_link_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return fail("app-menu-url-too-long");
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || url.substr(0, scheme.size()) != scheme)
    return fail("app-menu-url-not-https " + std::string(url.substr(0, std::min<std::size_t>(url.size(), 64))));
  for (const char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets them through.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return fail("app-menu-url-invalid-character");
  }
  const std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return fail("app-menu-url-no-host");
  if (authority.find('@') != std::string_view::npos) return fail("app-menu-url-userinfo");
  return {};
}

// If the first build fails, setup stops there: no handler, no subscription, no later rebuild. A
// failure of the second is only reported, since a menu is already set and the rebuild task can
// still replace it.
runtime::Task<void> setup_app_menu(shell::App& app) {
  if (auto built = co_await build_app_menu(app); !built) {
    app.report_error("init-app-failed-app-menu-setup", built.error());
    co_return;
  }
  // The app's one handler: set up once per app, as the start runs once.
  if (auto bar = app.state().try_get<shell::MenuBar>())
    bar->set_handler([](shell::App& owner, std::string_view id) { handle_menu_event(owner, id); });
  auto receiver = corvane::config_change::subscribe_channel(*corvane::config_change::Mediator::managed(app));
  // A manifest or translations that came in between the build and the
  // subscription brought a notice nobody heard: built once more.
  if (auto again = co_await build_app_menu(app); !again)
    app.report_error("app-menu-rebuild-after-about-config-change-error", again.error());
  app.spawn(rebuild_after_config_change(app, std::move(receiver)));
}

}  // namespace quenlo::features::appmenu
