/*
 * Turns the about section's links into menu entries: one pass filters by item type and menu flag,
 * then picks a label. Text items and links with an absent flag are skipped.
 */
#include "features/remote_config_manifest/menu.hpp"

#include "features/l10n/localiser.hpp"

namespace quenlo::features::remote_config_manifest {

std::vector<RemoteUrlMenuEntry> remote_url_menu_entries(const std::vector<AboutRemoteItem>& items,
                                                        RemoteUrlMenuKind kind, const l10n::Localiser& localiser) {
  const bool help = kind == RemoteUrlMenuKind::Help;
  std::vector<RemoteUrlMenuEntry> entries;
  for (std::size_t position = 0; position < items.size(); ++position) {
    const auto* item = std::get_if<about_item::Url>(&items[position]);
    if (!item) continue;
    const std::optional<bool>& flag = help ? item->include_in_app_menu_help : item->include_in_primary_menu;
    if (!flag.value_or(false)) continue;
    std::string label = item->title;
    if (item->id) {
      // The localiser hands back the key itself when it has no message, so an id "docs" without
      // "app_menu_remote_item_docs_title" keeps the item's title.
      const std::string key = "app_menu_remote_item_" + *item->id + "_title";
      std::string localised = localiser.get(key);
      if (localised != key) label = std::move(localised);
    }
    // Skipped items still count: a link after one text item becomes "help_url_1".
    entries.push_back({(help ? "help_url_" : "primary_url_") + std::to_string(position), std::move(label), item->url});
  }
  return entries;
}

}  // namespace quenlo::features::remote_config_manifest
