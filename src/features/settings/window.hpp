#pragma once
// The settings window opener: brings the settings window forward at a page,
// from any thread, by handing the window work to the main thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::settings {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The configured URL up to its first "?", without trailing "/", then "/" and
// the page when one is given.
std::string settings_window_path(std::string_view configured_url, const std::optional<std::string>& page);
// "k=v" pairs joined by "&", keys and values percent-encoded (all but
// letters, digits and "-._~"); nothing for no pairs.
std::optional<std::string> settings_window_query(const QueryPairs& pairs);

// Hands the window work to the main thread and returns at once. Fails only
// when the main thread refuses it (context "show-settings root" or
// "show-settings page_path=<page>").
Result<void> show_settings_window(shell::App& app, std::optional<std::string> page, QueryPairs query);
// The window at its "general" page, from any thread; a failure is reported
// as "show-settings-error" here.
void show_settings_general_page(shell::App& app);
// The window work: creates the window at the page, or navigates it there when
// it shows another place, then shows and focuses it. Reports its failures as
// "show-settings-error". On the main thread.
void show_settings_window_on_main_thread(shell::App& app, const std::optional<std::string>& page,
                                         const QueryPairs& query);

}  // namespace quenlo::features::settings
