#pragma once
// The deep-link plugin. The URLs of our scheme that the launch named wait
// here until the start-up asks for them once (get_current); the URLs of
// later launches arrive as the event new_url_event, whose payload is a JSON
// array of the URL texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "shell/app.hpp"

namespace quenlo::plugins::deep_link {

inline constexpr std::string_view kPluginName = "deep-link";
inline constexpr std::string_view new_url_event = "deep-link://new-url";

// The plugin, holding the launch's URLs.
shell::Plugin plugin(std::vector<std::string> launch_urls);

// The launch's URLs, none when it named none. Fails before the plugin ran.
Result<std::optional<std::vector<std::string>>> get_current(shell::App& app);

}  // namespace quenlo::plugins::deep_link
