/*
 * Decides which locale is in use and puts its texts in place. At start the embedded texts of the
 * default locale are loaded, a locale is chosen and refresh builds the active bundle and the
 * frontend snapshot from the stored translations; a spawned task then updates those translations
 * from their remote source and repeats the choice and the refresh. Queries answer from the
 * snapshot and compute the answer only when there is none. The table must be initialised before
 * any read of it, and the embedded snapshot loaded before the first refresh, which carries its
 * fallback text onward.
 */
#include "features/l10n/locale/locale.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "corvane/resources/resources.hpp"
#include "features/l10n/bundle.hpp"
#include "features/l10n/langid.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace quenlo::features::l10n {
namespace {

using nlohmann::json;
using Combined = std::map<std::string, std::string>;
namespace settings = usersettings::settings;

struct SideNames {
  std::string_view name;  // in report ids
  std::string_view directory;  // of the embedded files
};
// The payload of the reports that name nothing.
const json& no_payload() {
  // Static because the reports take the payload by address, which a temporary could not give.
  static const json empty = json::object();
  return empty;
}

SideNames side_names(Side side) { return side == Side::Core ? SideNames{"core", "core"} : SideNames{"webui", "webui"}; }

const corvane::config::models::QuenloConfig& config(const shell::App& app) {
  return *app.state().get<const corvane::config::models::QuenloConfig>();
}

// An absent key is an error here, so callers ask the table with has() first and treat absence as
// normal. The localiser is taken by value, which keeps it alive while the coroutine is suspended.
runtime::Task<Result<Combined>> read_combined(LocaliserPtr localiser, Side side) {
  std::string key(side_keys(side).content);
  CO_TRY(std::optional<Combined> stored, co_await localiser->table().get<Combined>(key));
  if (!stored) co_return fail("l10n-store-get-translations-missing");
  co_return std::move(*stored);
}

// The embedded FTL text of `locale` on `side`.
runtime::Task<Result<std::string>> read_embedded(Side side, std::string locale) {
  const std::string_view dir = side_names(side).directory;
  const std::string relative = "resources/translations/" + std::string(dir) + "/" + locale + ".ftl";
  CO_TRY_CTX(std::string path, corvane::resources::resolve_resource_path(relative),
             std::string(dir) + "-translation-ftl-resolve locale=" + locale);
  // The read runs through spawn_blocking, so the lambda owns a copy of the path. A file that does
  // not open leaves the stream failed and gives "read failed"; an empty file gives an empty text.
  auto read = [path]() -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in || in.bad()) return fail("read failed");
    return text.str();
  };
  CO_TRY_CTX(std::string text, co_await runtime::spawn_blocking(std::move(read)),
             std::string(dir) + "-translation-ftl-read locale=" + locale + " path=" + path);
  co_return text;
}

runtime::Task<std::optional<std::string>> stored_choice(shell::App& app) {
  auto store = usersettings::storage::Storage::managed(app);
  auto read = co_await store->read(settings::selected_locale);
  ignore_error(read, "a choice that does not read is none");
  // Three cases end as no choice: the read failed, nothing is stored, or the stored value is
  // itself empty.
  if (!read || !*read || !**read) co_return std::nullopt;
  co_return std::move(**read);
}

}  // namespace

// The content key is where the combined translations lie in the table, a map from locale to FTL
// text. Renaming it would leave texts already stored under the old key out of reach.
SideKeys side_keys(Side side) {
  if (side == Side::Core)
    return {"translations_combined_core", "translations_combined_core_signature",
            "translations_combined_core_signature_etag"};
  return {"translations_combined_webui", "translations_combined_webui_signature",
          "translations_combined_webui_signature_etag"};
}

std::string default_locale(const shell::App& app) { return config(app).l10n.default_locale; }

runtime::Task<std::vector<std::string>> available_locales(LocaliserPtr localiser) {
  const shell::App& app = localiser->app();
  const std::string fallback = default_locale(app);
  // Starting from the default locale means the result is never empty, even with an empty table.
  // The set also sorts the locales and drops those that both sides offer.
  std::set<std::string> out{fallback};
  for (Side side : {Side::Core, Side::Webui}) {
    const std::string name(side_names(side).name);
    std::string key(side_keys(side).content);
    Result<bool> has = co_await localiser->table().has(key);
    if (!has) {
      app.report_error("l10n-has-available-" + name + "-locales-error", has.error(), &no_payload());
      // A failure on one side is reported and skipped, so the other side's locales still count.
      continue;
    }
    if (!*has) continue;
    Result<Combined> combined = co_await read_combined(localiser, side);
    if (!combined) {
      app.report_error("l10n-get-available-" + name + "-locales-error", combined.error(), &no_payload());
      continue;
    }
    // Keys are normalised before they are listed, so "pt_br" is offered as "pt-BR"; a blank key
    // turns into the default locale.
    for (const auto& [locale, text] : *combined) out.insert(normalise_locale_or_default(locale, fallback));
  }
  co_return std::vector<std::string>(out.begin(), out.end());
}

runtime::Task<std::string> resolve_locale(LocaliserPtr localiser, std::vector<std::string> available) {
  shell::App& app = const_cast<shell::App&>(localiser->app());
  const std::string fallback = default_locale(app);
  std::optional<std::string> stored = co_await stored_choice(app);
  // The stored choice goes through the same normalising as the available locales, so the two
  // compare equal when they mean the same. With "en" as default and "en" and "pt-BR" available, a
  // stored "pt_br" gives "pt-BR", while "fr" or no choice gives "en".
  std::string locale = normalise_locale_or_default(stored.value_or(""), fallback);
  if (std::find(available.begin(), available.end(), locale) == available.end()) locale = fallback;
  co_return locale;
}

runtime::Task<StateChangedEvent> get_state(LocaliserPtr localiser) {
  Result<std::optional<FrontendSnapshot>> snapshot = localiser->frontend_snapshot();
  if (!snapshot) localiser->app().report_error("l10n-get-state-frontend-snapshot-error", snapshot.error(), &no_payload());
  // While a snapshot exists it is the answer, so a newly stored choice does not show here until
  // refresh has replaced the snapshot. A snapshot that cannot be read is reported and then handled
  // like a missing one.
  if (snapshot && *snapshot) co_return StateChangedEvent{(*snapshot)->locale, (*snapshot)->available_locales};
  std::vector<std::string> available = co_await available_locales(localiser);
  std::string locale = co_await resolve_locale(localiser, available);
  co_return StateChangedEvent{std::move(locale), std::move(available)};
}

runtime::Task<std::string> get_locale(LocaliserPtr localiser) {
  Result<std::optional<FrontendSnapshot>> snapshot = localiser->frontend_snapshot();
  if (!snapshot) localiser->app().report_error("l10n-get-locale-frontend-snapshot-error", snapshot.error(), &no_payload());
  // Follows the same path as get_state, so both name the same locale for the same snapshot.
  if (snapshot && *snapshot) co_return (*snapshot)->locale;
  std::vector<std::string> available = co_await available_locales(localiser);
  co_return co_await resolve_locale(localiser, std::move(available));
}

// Gathers everything first and stores last: a failure in the gathering half returns with the
// bundle, the flag and the snapshot as they were. It can be repeated after any change of the
// stored choice or translations.
runtime::Task<Result<void>> refresh(LocaliserPtr localiser) {
  const shell::App& app = localiser->app();
  const std::string fallback = default_locale(app);
  std::vector<std::string> available = co_await available_locales(localiser);
  const std::string locale = co_await resolve_locale(localiser, available);
  const json selected = {{"selected_locale", locale}};

  std::string core_key(side_keys(Side::Core).content);
  Result<bool> has_core_read = co_await localiser->table().has(core_key);
  if (!has_core_read) app.report_error("l10n-has-core-translations-error", has_core_read.error(), &selected);
  const bool has_core = has_core_read && *has_core_read;
  std::shared_ptr<const Bundle> bundle;
  // The default locale needs no active bundle, as its texts sit in the fallback slot. A core text
  // that fails to load is only reported, and the refresh goes on with a null bundle.
  if (has_core && locale != fallback) {
    const json payload = {{"locale", locale}};
    Result<Combined> combined = co_await read_combined(localiser, Side::Core);
    if (!combined) {
      app.report_error("l10n-remote-bundle-load-error", combined.error(), &payload);
    } else if (auto it = combined->find(locale); it != combined->end()) {
      bundle = bundle_or_report(app, build_bundle(locale, it->second, fallback), "l10n-remote-bundle-compile-error",
                                payload);
    }
  }

  std::string webui_key(side_keys(Side::Webui).content);
  Result<bool> has_webui = co_await localiser->table().has(webui_key);
  if (!has_webui) app.report_error("l10n-has-webui-translations-error", has_webui.error(), &selected);
  std::optional<std::string> active_ftl;
  if (has_webui && *has_webui && locale != fallback) {
    // Unlike on the core side, a failed read ends the refresh here. A locale that is merely
    // missing from the map leaves active_ftl unset, and the snapshot then carries the fallback
    // text alone.
    CO_TRY(Combined combined, co_await read_combined(localiser, Side::Webui));
    if (auto it = combined.find(locale); it != combined.end()) active_ftl = it->second;
  }

  Result<std::optional<FrontendSnapshot>> current = localiser->frontend_snapshot();
  if (!current)
    app.report_error("l10n-refresh-runtime-fallback-webui-frontend-snapshot-error", current.error(), &selected);
  // The fallback text is not read from disk again but taken over from the current snapshot, so one
  // must exist by now; load_embedded_frontend_snapshot provides the first.
  if (!current || !*current) co_return fail("l10n-fallback-webui-translation-missing");
  // Moves out of the local copy only; the localiser's own snapshot stays whole until it is
  // replaced below.
  std::string fallback_ftl = std::move((*current)->fallback_ftl);

  // A null bundle is stored as well. After a change from "de" back to the default locale, this is
  // what removes the German bundle.
  if (auto stored = localiser->replace_locked_value(BundleSlot::Active, std::move(bundle)); !stored) {
    app.report_error("l10n-refresh-active-bundle-lock-error", stored.error(), &selected);
    co_return stored;
  }
  // Set only once the bundle is in its slot, so a failed replacement leaves the flag alone. It
  // tells whether core translations are stored at all, not whether a bundle was built for this
  // locale.
  localiser->set_use_active(has_core);
  FrontendSnapshot snapshot{locale, std::move(available), std::move(fallback_ftl), std::move(active_ftl)};
  if (auto stored = localiser->replace_frontend_snapshot(std::move(snapshot)); !stored) {
    app.report_error("l10n-refresh-frontend-snapshot-lock-error", stored.error(), &selected);
    co_return stored;
  }
  co_return Result<void>{};
}

runtime::Task<void> emit_state_changed(shell::App& app, LocaliserPtr localiser) {
  // Reads the state through get_state, so it has to run after refresh for listeners to receive the
  // new locale.
  StateChangedEvent state = co_await get_state(localiser);
  try {
    app.emit(kStateChangedEvent, shell::JsonText(codec::to_json_text(state)));
  } catch (const std::exception& e) {
    app.report_error("l10n-emit-state-changed-error", Error::msg(std::string("emit-failed ") + e.what()),
                     &no_payload());
  }
}

runtime::Task<Result<void>> load_embedded_frontend_snapshot(LocaliserPtr localiser) {
  const std::string locale = default_locale(localiser->app());
  CO_TRY_CTX(std::string text, co_await read_embedded(Side::Webui, locale),
             "l10n-embedded-frontend-snapshot-read-fallback locale=" + locale);
  // The default locale is both the current and the sole available one, and no active text is set.
  // Refresh later replaces the rest but keeps this fallback text.
  FrontendSnapshot snapshot{locale, {locale}, std::move(text), std::nullopt};
  if (auto stored = localiser->replace_frontend_snapshot(std::move(snapshot)); !stored) {
    const json payload = {{"locale", locale}};
    localiser->app().report_error("l10n-fallback-webui-frontend-snapshot-lock-error", stored.error(), &payload);
    co_return with_context(std::move(stored), "l10n-embedded-frontend-snapshot-store");
  }
  co_return Result<void>{};
}

runtime::Task<void> select_system_locale(LocaliserPtr localiser, std::optional<std::string> system) {
  shell::App& app = const_cast<shell::App&>(localiser->app());
  auto store = usersettings::storage::Storage::managed(app);
  bool manual = false;
  // A stored flag decides by itself. Without one, or when it cannot be read, an existing choice
  // counts as made by hand and is left alone.
  auto flag = co_await store->read(settings::selected_locale_manually_set);
  if (flag && *flag) {
    manual = **flag;
  } else {
    auto choice = co_await store->read(settings::selected_locale);
    manual = choice && choice->has_value();
  }
  if (manual || !system) co_return;

  std::vector<std::string> available = co_await available_locales(localiser);
  std::optional<std::string> chosen;
  // Candidates run from most to least specific and the first available one wins: "de_AT" tries
  // "de-AT", then "de", and with "de" and "en" available it stores "de". With no match the
  // settings stay untouched.
  for (const std::string& candidate : locale_candidates(*system)) {
    if (std::find(available.begin(), available.end(), candidate) != available.end()) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) co_return;
  if (auto r = co_await store->set(settings::selected_locale, *chosen); !r) {
    const json payload = {{"locale", *chosen}};
    app.report_error("l10n-select-system-locale-store-error", r.error(), &payload);
  }
  // Marks the choice as automatic. Without this flag the next call would find the stored locale,
  // take it for the user's own and no longer follow the system.
  if (auto r = co_await store->set(settings::selected_locale_manually_set, false); !r) {
    app.report_error("l10n-select-system-locale-manual-flag-store-error", r.error(), &no_payload());
  }
}

runtime::Task<Result<void>> start(shell::App& app) {
  auto managed = Localiser::managed(app);
  LocaliserPtr localiser = managed;
  const std::string locale = default_locale(app);
  const json payload = {{"locale", locale}};

  // Comes first because the steps below read the table. A failure ends the start, whereas trouble
  // with the embedded texts is only reported.
  CO_TRY_VOID_CTX(co_await localiser->table().init_table(), "l10n-store-init-table");

  Result<std::string> core_text = co_await read_embedded(Side::Core, locale);
  // A failed read is passed on as the bundle's error, so reading and building share the one report
  // below.
  Result<std::shared_ptr<const Bundle>> fallback =
      core_text ? build_bundle(locale, *core_text, locale) : Result<std::shared_ptr<const Bundle>>(
                                                                  std::unexpected(std::move(core_text).error()));
  if (!fallback) {
    app.report_error("l10n-embedded-fallback-load-error", fallback.error(), &payload);
  } else if (auto stored = localiser->replace_locked_value(BundleSlot::Fallback, std::move(*fallback)); !stored) {
    app.report_error("l10n-fallback-bundle-lock-error", stored.error(), &payload);
    app.report_error("l10n-embedded-fallback-core-write-error", stored.error(), &payload);
  }

  if (auto loaded = co_await load_embedded_frontend_snapshot(localiser); !loaded)
    app.report_error("l10n-embedded-fallback-webui-load-error", loaded.error(), &payload);

  // The choice must be stored before refresh, which resolves the locale from the settings.
  co_await select_system_locale(localiser, system_locale());
  // If no snapshot was loaded above and none existed, this fails for want of a fallback text, and
  // the start fails with it.
  CO_TRY_VOID(co_await refresh(localiser));
  co_await emit_state_changed(app, localiser);
  // Spawned rather than awaited, so the start does not wait for the remote translations. The task
  // holds the application by reference, so the application must outlive it.
  app.spawn(initialise(app));
  co_return Result<void>{};
}

runtime::Task<void> initialise(shell::App& app) {
  LocaliserPtr localiser = Localiser::managed(app);
  const auto& cfg = config(app);
  const std::string core_url = cfg.l10n.remote_translations_combined_core_url;
  const std::string webui_url = cfg.l10n.remote_translations_combined_react_url;
  // Each side is updated by itself: a failure is reported with its address, and the other side and
  // the refresh below still run.
  if (auto r = co_await refresh_remote_translations(localiser, Side::Core, core_url,
                                                    cfg.remote_configs_signing_public_key);
      !r) {
    const json payload = {{"remote_url", core_url}};
    app.report_error("l10n-initialise-remote-core-translations-error", r.error(), &payload);
  }
  if (auto r = co_await refresh_remote_translations(localiser, Side::Webui, webui_url,
                                                    cfg.remote_configs_signing_public_key);
      !r) {
    const json payload = {{"remote_url", webui_url}};
    app.report_error("l10n-initialise-remote-webui-translations-error", r.error(), &payload);
  }
  // Asked again because the update may have brought new locales. With a "de_DE" system and only
  // "en" available at start, nothing was chosen; once "de" is stored, it can be.
  co_await select_system_locale(localiser, system_locale());
  if (auto r = co_await refresh(localiser); !r) {
    app.report_error("l10n-initialisation-background-task-failed", r.error(), nullptr);
    // Leaves before the event and the notifications, so nobody is told of a change that was not
    // put in place.
    co_return;
  }
  co_await emit_state_changed(app, localiser);
  auto mediator = corvane::config_change::Mediator::managed(app);
  // Sent after refresh, so whoever reacts by asking for the state gets the new one. Both kinds are
  // sent even when the locale is the same as before.
  corvane::config_change::notify(*mediator, corvane::config_change::ChangeKind::LocalisationChanged);
  corvane::config_change::notify(*mediator, corvane::config_change::ChangeKind::LocaleChanged);
}

}  // namespace quenlo::features::l10n
