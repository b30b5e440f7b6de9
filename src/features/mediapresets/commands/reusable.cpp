/*
 * Runs the web UI's commands on reusable presets as coroutines over the store. The seven commands
 * that alter the list or the selection share one course: ask the store for the change, keep its
 * result, and hand it to a finisher that reads the new state, tracks the attempt and emits the
 * change event. Creating and duplicating yield an item, so they pass through a small adapter
 * first. The popover id stays outside that course: its setter is tracked, but answers no state and
 * emits no event.
 */
#include "features/mediapresets/commands/reusable.hpp"

#include <utility>

#include "features/analytics/cases/media_presets.hpp"
#include "features/l10n/localiser.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mediapresets::commands {

// Reference parameters are not copied into a coroutine frame, so the caller has to keep their
// targets alive until this task ends. The commands below do so by awaiting it while they still
// hold their own shared pointers. The change is taken by value because its error is read again
// after a suspension.
runtime::Task<Result<ReusableMediaPresetsState>> finish_reusable_change(
    shell::App& app, const storage::Storage& store, const l10n::Localiser& localiser,
    const analytics::cases::media_presets::MediaPresetsAnalytics& analytics_case, Result<void> change) {
  // After a failed change the store is not read and no event goes out, yet the attempt is tracked
  // before the error is returned.
  if (!change) {
    co_await analytics_case.track_media_presets_update();
    co_return std::unexpected(std::move(change).error());
  }
  // Kept as a Result and not unwrapped here, since a failed read must not skip the tracking and
  // the event below.
  Result<ReusableMediaPresetsState> answer = co_await store.get_reusable_media_presets_state(localiser);
  co_await analytics_case.track_media_presets_update();
  // Also when the state could not be read: the change itself happened.
  storage::Storage::emit_reusable_changed(app);
  // This can be an error although the change was made, so a caller cannot take an error as proof
  // that nothing changed.
  co_return answer;
}

runtime::Task<Result<ReusableMediaPresetsState>> finish_reusable_creation(
    shell::App& app, const storage::Storage& store, const l10n::Localiser& localiser,
    const analytics::cases::media_presets::MediaPresetsAnalytics& analytics_case,
    Result<ReusableMediaPresetsItem> created) {
  // Default construction means success; only a failed creation replaces it, and its error is
  // passed on unaltered.
  Result<void> change;
  if (!created) change = std::unexpected(std::move(created).error());
  co_return co_await finish_reusable_change(app, store, localiser, analytics_case, std::move(change));
}

// The shared pointers are held by value, so store and localiser outlive the suspended read.
runtime::Task<Result<ReusableMediaPresetsState>> get_reusable_media_presets_state(Store store, Localiser localiser) {
  co_return co_await store->get_reusable_media_presets_state(*localiser);
}

// There are two layers to the answer: an error when the read failed, and a success that may still
// hold no id.
runtime::Task<Result<std::optional<std::string>>> get_popover_reusable_media_presets_id(Store store) {
  co_return co_await store->get_popover_reusable_id();
}

runtime::Task<Result<void>> set_popover_reusable_media_presets_id(std::optional<std::string> id, Store store,
                                                                  AnalyticsCase analytics_case) {
  // The result is held back so that tracking runs for a failure as well as for a success.
  Result<void> set = co_await store->set_popover_reusable_id(std::move(id));
  co_await analytics_case->track_media_presets_update();
  co_return set;
}

runtime::Task<Result<ReusableMediaPresetsState>> create_reusable_media_presets(Store store, Localiser localiser,
                                                                              AnalyticsCase analytics_case,
                                                                              shell::App& app) {
  // The localiser serves twice, for making the item here and for reading the state in the
  // finisher, so it is passed by reference and not moved.
  Result<ReusableMediaPresetsItem> created = co_await store->create_reusable_media_presets(*localiser);
  co_return co_await finish_reusable_creation(app, *store, *localiser, *analytics_case, std::move(created));
}

runtime::Task<Result<ReusableMediaPresetsState>> duplicate_reusable_media_presets(std::string id, Store store,
                                                                                 Localiser localiser,
                                                                                 AnalyticsCase analytics_case,
                                                                                 shell::App& app) {
  // The id is not needed after this call and can be moved; the finisher works from the result
  // alone.
  Result<ReusableMediaPresetsItem> created = co_await store->duplicate_reusable_media_presets(std::move(id), *localiser);
  co_return co_await finish_reusable_creation(app, *store, *localiser, *analytics_case, std::move(created));
}

runtime::Task<Result<ReusableMediaPresetsState>> rename_reusable_media_presets(std::string id,
                                                                              std::string display_name, Store store,
                                                                              Localiser localiser,
                                                                              AnalyticsCase analytics_case,
                                                                              shell::App& app) {
  // Neither the id nor the name is checked here; a refusal by the store becomes the error that the
  // finisher returns.
  Result<void> change = co_await store->rename_reusable_media_presets(std::move(id), std::move(display_name));
  co_return co_await finish_reusable_change(app, *store, *localiser, *analytics_case, std::move(change));
}

runtime::Task<Result<ReusableMediaPresetsState>> delete_reusable_media_presets(std::string id, Store store,
                                                                              Localiser localiser,
                                                                              AnalyticsCase analytics_case,
                                                                              shell::App& app) {
  // The finisher reads the state only after this has completed, so its answer reflects the store
  // as the deletion left it.
  Result<void> change = co_await store->delete_reusable_media_presets(std::move(id));
  co_return co_await finish_reusable_change(app, *store, *localiser, *analytics_case, std::move(change));
}

runtime::Task<Result<ReusableMediaPresetsState>> reset_reusable_media_presets(std::string id, Store store,
                                                                             Localiser localiser,
                                                                             AnalyticsCase analytics_case,
                                                                             shell::App& app) {
  Result<void> change = co_await store->reset_reusable_media_presets(std::move(id));
  co_return co_await finish_reusable_change(app, *store, *localiser, *analytics_case, std::move(change));
}

runtime::Task<Result<ReusableMediaPresetsState>> reorder_reusable_media_presets(std::vector<std::string> ordered_ids,
                                                                               Store store, Localiser localiser,
                                                                               AnalyticsCase analytics_case,
                                                                               shell::App& app) {
  // The list is passed on whole: missing, unknown or repeated ids are not looked for here.
  Result<void> change = co_await store->reorder_reusable_media_presets(std::move(ordered_ids));
  co_return co_await finish_reusable_change(app, *store, *localiser, *analytics_case, std::move(change));
}

runtime::Task<Result<ReusableMediaPresetsState>> select_reusable_media_presets(std::string id, Store store,
                                                                              Localiser localiser,
                                                                              AnalyticsCase analytics_case,
                                                                              shell::App& app) {
  // There is no comparison with the present selection, so choosing the same id again still goes to
  // the store and is tracked.
  Result<void> change = co_await store->select_reusable_media_presets(std::move(id));
  co_return co_await finish_reusable_change(app, *store, *localiser, *analytics_case, std::move(change));
}

}  // namespace quenlo::features::mediapresets::commands
