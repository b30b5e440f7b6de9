#pragma once
// The application menu: built from the localiser's texts and the about
// section of the remote configuration, handed to the shell's menu bar, and
// built again when the manifest, the translations or the locale change.
// Link items open their URL with the system's handler, https only.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config_change/mediator.hpp"
#include "error/error.hpp"
#include "features/remote_config_manifest/models.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"
#include "shell/menu.hpp"

namespace quenlo::features::appmenu {

// One link item from the about section.
struct RemoteMenuItem {
  std::string id;
  std::string text;
  std::string url;
  bool operator==(const RemoteMenuItem&) const = default;
};

// The link items' URLs by item id, replaced whole by each build; read by the
// clicks.
class RemoteMenuUrls {
 public:
  void replace(const std::vector<RemoteMenuItem>& items);
  std::optional<std::string> find(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> urls_;
};
// The process's one map.
RemoteMenuUrls& remote_menu_urls();

// A message id in, its text out (the id itself when untranslated).
using Texts = std::function<std::string(std::string_view id)>;

enum class LinkSelector { primary, help };
// The url items flagged for the selector, in list order; positions count
// every item of the list.
std::vector<RemoteMenuItem> link_items(const std::vector<remote_config_manifest::AboutRemoteItem>& items,
                                       LinkSelector selector, const Texts& texts);

struct MenuModel {
  shell::Menu menu;
  std::vector<RemoteMenuItem> links;  // primary first, then help
};
// The whole menu; no about section gives no about metadata and no links.
// `app_name` goes into the Quit label.
MenuModel menu_model(const Texts& texts, const std::optional<remote_config_manifest::AboutRemoteConfig>& about,
                     std::string_view app_name);

// Builds the menu and sets it on the shell's menu bar (on the main thread),
// then replaces the link URLs.
runtime::Task<Result<void>> build_app_menu(shell::App& app);

// Until the channel closes: builds again on the kinds 0, 4 and 5, one notice
// at a time; a failed build is reported and the loop goes on.
runtime::Task<void> rebuild_after_config_change(shell::App& app,
                                                runtime::Receiver<corvane::config_change::ChangeKind> receiver);

// A click on one of the menu's own items, on the main thread.
void handle_menu_event(shell::App& app, std::string_view id);

// Whether a link's URL may be handed to the system's handler: an https URL
// with a host, bounded, without spaces, control characters or userinfo.
Result<void> check_link_url(std::string_view url);

// The first build and, when it succeeds, the click handler, the
// subscription, one more build for what came in before it, and the rebuild
// task; a failed first build is reported as "init-app-failed-app-menu-setup"
// and sets up neither.
runtime::Task<void> setup_app_menu(shell::App& app);

}  // namespace quenlo::features::appmenu
