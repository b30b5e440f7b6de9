/*
 * Passes the launch's URLs from the plugin's construction to the start-up code through managed
 * state that the plugin's setup step fills, so get_current works only after that step.
 */
#include "plugins/deep_link/deep_link.hpp"

#include <memory>
#include <utility>

namespace quenlo::plugins::deep_link {
namespace {

struct LaunchUrls {
  std::vector<std::string> urls;
};

}  // namespace

shell::Plugin plugin(std::vector<std::string> launch_urls) {
  return shell::Plugin{std::string(kPluginName), [urls = std::move(launch_urls)](shell::App& app) -> Result<void> {
                         if (!app.state().manage(std::make_shared<LaunchUrls>(LaunchUrls{urls})))
                           return fail("deep-link-plugin-registered-twice");
                         return {};
                       }};
}

Result<std::optional<std::vector<std::string>>> get_current(shell::App& app) {
  const auto launch = app.state().try_get<LaunchUrls>();
  if (!launch) return fail("deep-link-plugin-not-initialised");
  // An empty list turns into nullopt, so a list handed back holds at least one URL. The state is
  // left as it was.
  if (launch->urls.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(launch->urls);
}

}  // namespace quenlo::plugins::deep_link
