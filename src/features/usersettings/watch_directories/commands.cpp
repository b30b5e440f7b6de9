/*
 * Answers the commands that read and change the watched folders and their switch. Both setters
 * compare with the current value first, then store the new one and announce it, in that order, so
 * a listener that reads the settings back finds the new value.
 */
#include "features/usersettings/watch_directories/commands.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "features/mf/api/ensure_directory.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "features/watchdirectories/handler.hpp"
#include "utils/strings.hpp"
#include "utils/system_path.hpp"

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
  // An unset row reads as its default, so switching off what was never switched on writes no row
  // and announces nothing.
  if (stored == enabled) co_return enabled;
  CO_TRY_VOID(co_await service->storage().set(settings::enable_watch_directories, enabled));
  CO_TRY_VOID(co_await announce(service));
  co_return enabled;
}

Answer<std::vector<std::string>> get_watch_directories(ServicePtr service) {
  co_return co_await service->get_watch_directories();
}

// Checks the whole list before storing it: one refused entry fails the call and leaves the stored
// list as it was. Blank entries are dropped, so a list of blanks is stored as an empty one.
Answer<std::vector<std::string>> set_watch_directories(std::vector<std::string> directories, ServicePtr service) {
  std::vector<std::string> normalised;
  for (const std::string& entry : directories) {
    const std::string_view trimmed = utils::trim_unicode_whitespace(entry);
    if (trimmed.empty()) continue;
    // The system would see only the text before the NUL, another folder.
    if (utils::holds_nul(trimmed))
      co_return fail(Error::msg(fmt::format("Path holds a NUL byte: '{}'", trimmed))
                         .context("usersettings-validate-watch-directories"));
    // One spelling per folder: "W", "W/" and "W/./" are the same entry.
    std::string text = mf::file_paths::lexically_normal(trimmed);
    // Skipping repeats before the directory check means each folder is checked once, and the first
    // mention sets its place.
    if (std::ranges::find(normalised, text) != normalised.end()) continue;
    const std::optional<std::string> refused = co_await mf::api::ensure_directory_exists(text, false, false);
    // A value here is the refusal message; an empty optional means the folder was accepted.
    if (refused) co_return fail(Error::msg(*refused).context("usersettings-validate-watch-directories"));
    normalised.push_back(std::move(text));
  }
  const std::vector<std::string> stored = co_await service->get_watch_directories();
  // The comparison includes order, so the same folders in another order are stored and announced
  // again.
  if (stored == normalised) {
    // Nothing to store or announce, but a folder that went while watched is
    // taken up again, as the user asked for.
    if (auto runtime = service->app().state().try_get<watchdirectories::Handler>())
      watchdirectories::Handler::rearm(runtime);
    co_return normalised;
  }
  CO_TRY_VOID_CTX(co_await service->storage().set(settings::watch_directories, normalised),
                  "store-set-watch-directories");
  // The row is already written, so if the announcement fails the caller gets an error while the
  // new list stays stored.
  CO_TRY_VOID(co_await announce(service));
  co_return normalised;
}

Answer<bool> get_watch_directories_show_popover_enabled(ServicePtr service) {
  co_return co_await service->storage().get(settings::watch_directories_show_popover_enabled);
}

}  // namespace quenlo::features::usersettings::watch_directories
