#include "features/usersettings/watch_directories/commands.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "features/mf/api/ensure_directory.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::usersettings::watch_directories {

namespace {

constexpr std::string_view kEmitFailed = "usersettings-changed-emit watch-directories";

runtime::Task<Result<void>> announce(ServicePtr service) {
  CO_TRY_VOID_CTX(co_await service->emit_watch_directories_changed(), std::string(kEmitFailed));
  co_return Result<void>{};
}

}  // namespace

Answer<bool> get_enable_watch_directories(ServicePtr service) {
  co_return co_await service->get_enable_watch_directories();
}

Answer<bool> set_enable_watch_directories(bool enabled, ServicePtr service) {
  const bool stored = co_await service->get_enable_watch_directories();
  if (stored == enabled) co_return enabled;
  CO_TRY_VOID(co_await service->storage().set(settings::enable_watch_directories, enabled));
  CO_TRY_VOID(co_await announce(service));
  co_return enabled;
}

Answer<std::vector<std::string>> get_watch_directories(ServicePtr service) {
  co_return co_await service->get_watch_directories();
}

Answer<std::vector<std::string>> set_watch_directories(std::vector<std::string> directories, ServicePtr service) {
  std::vector<std::string> normalised;
  for (const std::string& entry : directories) {
    std::string text(utils::trim_unicode_whitespace(entry));
    if (text.empty() || std::ranges::find(normalised, text) != normalised.end()) continue;
    const std::optional<std::string> refused = co_await mf::api::ensure_directory_exists(text, false, false);
    if (refused) co_return fail(Error::msg(*refused).context("usersettings-validate-watch-directories"));
    normalised.push_back(std::move(text));
  }
  const std::vector<std::string> stored = co_await service->get_watch_directories();
  if (stored == normalised) co_return normalised;
  CO_TRY_VOID_CTX(co_await service->storage().set(settings::watch_directories, normalised),
                  "store-set-watch-directories");
  CO_TRY_VOID(co_await announce(service));
  co_return normalised;
}

Answer<bool> get_watch_directories_show_popover_enabled(ServicePtr service) {
  co_return co_await service->storage().get(settings::watch_directories_show_popover_enabled);
}

}  // namespace quenlo::features::usersettings::watch_directories
