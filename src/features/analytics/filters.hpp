#pragma once
// The filter that applies while the remote configuration gives none: events
// that are too frequent to be worth sending are never sent.
#include <string_view>

namespace quenlo::features::analytics {

// The names of five ordinary events ("desktop.quenlo." and a suffix), dots escaped.
inline constexpr std::string_view kDefaultDisallowAnalyticsRegex =
    "desktop\\.quenlo\\.window_event|desktop\\.quenlo\\.media_files\\.add|"
    "desktop\\.quenlo\\.dependencies\\.validation\\.start|desktop\\.quenlo\\.dependencies\\.download\\.start|"
    "desktop\\.quenlo\\.media_presets\\.update";

}  // namespace quenlo::features::analytics
