/*
 * Runs the web UI's locale commands over the shared localiser. Plain reads pass straight through,
 * while the bootstrap rebuilds the texts when the localiser holds no snapshot. A locale change
 * stores the choice, refreshes the localiser and then announces the new state, so listeners are
 * told only once the refresh has succeeded.
 */
#include "features/l10n/commands/commands.hpp"

#include "corvane/config_change/mediator.hpp"
#include "features/analytics/identify.hpp"
#include "features/l10n/langid.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::l10n::commands {

namespace settings = usersettings::settings;

runtime::Task<Result<std::string>> get_locale(LocaliserState localiser) {
  co_return co_await l10n::get_locale(std::move(localiser));
}

runtime::Task<Result<StateChangedEvent>> get_state(LocaliserState localiser) {
  co_return co_await l10n::get_state(std::move(localiser));
}

runtime::Task<Result<FrontendBootstrapPayload>> get_frontend_bootstrap(LocaliserState localiser, shell::App& app) {
  const std::string fallback_locale = default_locale(app);
  CO_TRY_CTX(std::optional<FrontendSnapshot> snapshot, localiser->frontend_snapshot(),
             "l10n-get-frontend-bootstrap-read-snapshot");
  // Recovery loads the embedded texts, refreshes the runtime state, emits the change and reads the
  // snapshot again. A step that returns an error ends the command with that step's own context.
  if (!snapshot) {
    CO_TRY_VOID_CTX(co_await load_embedded_frontend_snapshot(localiser),
                    "l10n-get-frontend-bootstrap-rebuild-embedded-fallback");
    CO_TRY_VOID_CTX(co_await refresh(localiser), "l10n-get-frontend-bootstrap-refresh-runtime-state");
    co_await emit_state_changed(app, localiser);
    CO_TRY_CTX(snapshot, localiser->frontend_snapshot(), "l10n-get-frontend-bootstrap-read-recovered-snapshot");
    // A second empty read is an error, so the dereferences below have a value.
    if (!snapshot) co_return fail("l10n-frontend-bootstrap-missing-after-recovery locale=" + fallback_locale);
  }
  co_return FrontendBootstrapPayload{std::move(snapshot->locale), std::move(snapshot->available_locales),
                                     fallback_locale, std::move(snapshot->fallback_ftl),
                                     std::move(snapshot->active_ftl)};
}

runtime::Task<Result<StateChangedEvent>> set_locale(std::string locale, LocaliserState localiser, shell::App& app) {
  const std::string chosen = normalise_locale_or_default(locale, default_locale(app));
  auto store = usersettings::storage::Storage::managed(app);
  // Both settings are written before the refresh; an error from either ends the command with
  // nothing announced.
  CO_TRY_VOID(co_await store->set(settings::selected_locale, chosen));
  CO_TRY_VOID(co_await store->set(settings::selected_locale_manually_set, true));
  CO_TRY_VOID(co_await refresh(localiser));
  co_await emit_state_changed(app, localiser);
  corvane::config_change::notify(*corvane::config_change::Mediator::managed(app),
                                 corvane::config_change::ChangeKind::LocaleChanged);
  analytics::identify_user_non_blocking(app);
  co_return co_await l10n::get_state(std::move(localiser));
}

}  // namespace quenlo::features::l10n::commands
