#pragma once
// The request filter that applies while the remote configuration names none:
// window events, files added, the two dependency start events and media-presets
// updates are too frequent to be worth sending. The pattern is searched in
// each request body, so every dot of the event names is escaped.
#include <string_view>

namespace quenlo::features::analytics {

inline constexpr std::string_view kDefaultDisallowAnalyticsRegex =
    R"(desktop\.quenlo\.window_event|desktop\.quenlo\.media_files\.add|desktop\.quenlo\.dependencies\.validation\.start|)"
    R"(desktop\.quenlo\.dependencies\.download\.start|desktop\.quenlo\.media_presets\.update)";

}  // namespace quenlo::features::analytics
