/*
 * Shows the settings window and carries out the removal of all data followed by the quit. The
 * removal is one sequence in which a step runs only when those before it succeeded: refuse during
 * a download, clear the media queue, plan the paths, write and start the script, take the
 * passphrase out of the store, and last create the marker. Until that marker exists the script
 * deletes nothing, so an earlier error leaves the planned directories in place. Blocking work goes
 * through runtime::spawn_blocking in lambdas that borrow the coroutine's locals, so each is
 * awaited before the next step.
 */
#include "features/settings/commands.hpp"

#include <unistd.h>

#include "corvane/config/models.hpp"
#include "features/deps/downloader.hpp"
#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "features/mf/handler.hpp"
#include "features/settings/cleanup.hpp"
#include "features/settings/window.hpp"
#include "platform/autostart.hpp"
#include "platform/basic_secret_store.hpp"
#include "runtime/runtime.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "shell/app.hpp"

namespace quenlo::features::settings::commands {
namespace {

using service::secure_storage::SecureStorage;
using service::sql::encryption_key::kStoreKey;

// Shared by the reading of the passphrase and its removal, so a failure of either carries the same
// context.
constexpr std::string_view kClearSecureStorage = "settings-cleanup-clear-secure-storage";

// The passphrase the program's databases use: the one in memory, else the stored one.
Result<std::optional<std::string>> current_passphrase(const shell::App& app, const SecureStorage& secure) {
  // An error from the key held in memory is dropped and the store is asked instead, so only a
  // failing store read makes this fail.
  if (auto key = app.state().try_get<service::sql::encryption_key::DatabaseEncryptionKey>()) {
    if (auto held = key->get_or_create(secure)) return std::optional<std::string>(std::move(*held));
  }
  return secure.get(kStoreKey);
}

std::string chain_text(const Error& error) {
  std::string out;
  // Messages "a" and "b" give "a: b"; the first gets no separator.
  for (const std::string& message : error.chain()) out += (out.empty() ? "" : ": ") + message;
  return out;
}

// Deletes the item and the basic store's file, whichever store this start
// uses, then reads the item back: every error is kept.
Result<void> clear_passphrase(const SecureStorage& secure) {
  // Collected instead of returned at once, so a failed removal of the item does not keep the file
  // from being tried.
  std::vector<std::string> problems;
  if (auto removed = secure.remove(kStoreKey); !removed) problems.push_back(chain_text(removed.error()));
  if (const auto file = platform::basic_secret_file()) {
    if (auto removed = platform::remove_basic_secret_file(*file); !removed)
      problems.push_back(removed.error().description);
  }
  // Catches a removal that reported success but left the item. A failed read counts as a problem
  // too, since it cannot show that the item is gone.
  auto read = secure.get(kStoreKey);
  if (!read)
    problems.push_back(chain_text(read.error()));
  else if (*read)
    problems.emplace_back("the item is still present");
  if (problems.empty()) return {};
  std::string joined;
  for (const std::string& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
  return fail(Error::msg(joined).context(std::string(kClearSecureStorage)));
}

// With the login item, which would start the program again.
Result<std::vector<std::string>> plan_removal(const RemoveAllData& with, const cleanup::Directories& dirs,
                                              const std::vector<std::string>& listed) {
  // Stays empty without a manager or when it gives no path; the plan is then made without a login
  // item.
  std::optional<std::string> entry;
  if (with.autostart) {
    if (auto path = with.autostart->entry_path()) entry = path->string();
  }
  return cleanup::plan_removal(*with.config, dirs, listed, entry);
}

// Takes `with` by value, so its members live in the coroutine frame across every suspension; `app`
// is only borrowed and must outlive the run.
runtime::Task<Result<bool>> run_steps(shell::App& app, RemoveAllData with) {
  if (with.downloader->in_progress()) co_return fail("settings-cleanup-dependencies-in-progress");

  // No handler only where the program runs without a media queue.
  if (with.handler) {
    auto reason = mf::CancelJobReason::make("settings-remove-all-data");
    Result<void> cleared = co_await mf::Handler::clear_idle_jobs(with.handler, std::move(reason));
    CO_TRY_VOID_CTX(std::move(cleared), "settings-cleanup-clear-media-files", "settings-cleanup-clear-media-files");
  }

  // Taken once, so that the listing and the plan work from the same directories.
  const cleanup::Directories dirs = cleanup::system_directories();
  CO_TRY(std::vector<std::string> listed, cleanup::resolve_paths(*with.config, dirs));
  auto plan = [&with, &dirs, &listed] { return plan_removal(with, dirs, listed); };
  // Planned before anything is written: a path that cannot be removed ends the run with no script
  // started and the passphrase still stored.
  CO_TRY(std::vector<std::string> paths, co_await runtime::spawn_blocking(std::move(plan)));

  CO_TRY_CTX(std::filesystem::path runtime_dir, cleanup::private_runtime_dir(), "settings-cleanup-script-new");
  const std::string id = with.id.empty() ? cleanup::random_id() : with.id;
  const cleanup::CleanupScript script(runtime_dir, id, std::move(paths), static_cast<std::int32_t>(::getpid()));

  auto write = [&script] { return script.write(); };
  CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(write)));
  auto spawn = [&script] { return script.spawn(); };
  // Started before the passphrase is touched, so a script that cannot start costs nothing from the
  // store.
  CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(spawn)));

  const std::shared_ptr<SecureStorage> secure = with.secure_storage;
  auto take = [&app, &secure]() -> Result<std::optional<std::string>> {
    // Read before the clearing, which leaves nothing to read; the copy is what a failed arming
    // puts back.
    std::optional<std::string> held = TRY_CTX(current_passphrase(app, *secure), kClearSecureStorage);
    TRY(clear_passphrase(*secure));
    return held;
  };
  CO_TRY(std::optional<std::string> passphrase, co_await runtime::spawn_blocking(std::move(take)));

  // Arming comes last because it is what lets the script delete.
  auto arm = [&script, &secure, &passphrase]() -> Result<void> {
    Result<void> armed = script.arm();
    // Unarmed, nothing will be deleted and the program runs on: it needs its
    // passphrase back, or the next start could not open the databases.
    if (!armed && passphrase) {
      if (auto restored = secure->set(kStoreKey, *passphrase); !restored)
        return fail(std::move(armed).error().context("settings-cleanup-restore-passphrase " +
                                                     chain_text(restored.error())));
    }
    return armed;
  };
  CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(arm)));

  // Not awaited, so the caller can receive the answer during the delay before the exit.
  app.spawn(cleanup::quit_after_delay(app));
  co_return true;
}

}  // namespace

runtime::Task<Result<void>> show_settings_window(std::optional<std::string> page,
                                                 std::shared_ptr<const corvane::config::models::QuenloConfig>,
                                                 shell::App& app) {
  if (!page) {
    // A failure here goes to the application's error report and the caller still gets success;
    // with a page, the caller gets the error.
    if (auto shown = settings::show_settings_window(app, std::string("general"), {}); !shown)
      app.report_error("show-settings-error", shown.error());
    co_return Result<void>{};
  }
  CO_TRY_VOID_CTX(settings::show_settings_window(app, std::move(page), {}), "show-settings-page-command");
  co_return Result<void>{};
}

runtime::Task<Result<bool>> remove_all_data_and_quit(shell::App& app, RemoveAllData with) {
  Result<bool> outcome = co_await run_steps(app, std::move(with));
  // The one place that every early exit of run_steps passes through, so each failure is both
  // reported and returned.
  if (!outcome) app.report_error("settings-remove-all-data-error", outcome.error());
  co_return outcome;
}

runtime::Task<Result<bool>> remove_all_data_and_quit_command(
    std::shared_ptr<const corvane::config::models::QuenloConfig> config,
    std::shared_ptr<deps::downloader::Downloader> downloader, std::shared_ptr<mf::Handler> handler,
    std::shared_ptr<service::secure_storage::SecureStorage> secure_storage, shell::App& app) {
  // Positional, so the order must match the fields of RemoveAllData; the empty id makes run_steps
  // draw a random one.
  RemoveAllData with{std::move(config), std::move(downloader), std::move(handler), std::move(secure_storage), {},
                     app.state().try_get<platform::Autostart>()};
  co_return co_await remove_all_data_and_quit(app, std::move(with));
}

}  // namespace quenlo::features::settings::commands
