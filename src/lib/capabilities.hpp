#pragma once
// What the three capabilities in force resolve to: the facility manifests,
// the granted command keys and the opener's URL allow-list.
#include <cstdint>
#include <map>
#include <string>

#include "shell/context/permissions.hpp"

namespace quenlo::lib::generated_context {

// The 19 manifests: 18 facilities and the core group.
std::map<std::string, shell::context::FacilityManifest> facility_manifests();
// 140 keys, 141 grants, each naming the five windows; the opener's open-URL
// grant names the scope open_url_scope().
shell::context::CommandPermissionTable allowed_commands();
// The 12 entries of the open-URL scope.
shell::context::UrlAllowList url_allow_list();
std::uint64_t open_url_scope();

}  // namespace quenlo::lib::generated_context
