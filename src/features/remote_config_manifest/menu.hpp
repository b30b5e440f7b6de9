#pragma once
// The about section's links as entries of the application menu and of the
// Help menu.
#include <string>
#include <vector>

#include "features/l10n/fwd.hpp"
#include "features/remote_config_manifest/models.hpp"

namespace quenlo::features::remote_config_manifest {

enum class RemoteUrlMenuKind { Help, Primary };

struct RemoteUrlMenuEntry {
  std::string menu_item_id;  // "help_url_<position>" or "primary_url_<position>"
  std::string label;
  std::string url;
  bool operator==(const RemoteUrlMenuEntry&) const = default;
};

// The `Url` items whose flag for `kind` is true, in item order. The id carries
// the item's position in the whole list, so it stays the same while the list
// does. An item with an `id` is labelled by the message
// "app_menu_remote_item_<id>_title" when a bundle holds it, else by its title.
std::vector<RemoteUrlMenuEntry> remote_url_menu_entries(const std::vector<AboutRemoteItem>& items,
                                                        RemoteUrlMenuKind kind, const l10n::Localiser& localiser);

}  // namespace quenlo::features::remote_config_manifest
