/*
 * Declares coroutine commands that take their store, localiser and analytics as shared pointers by
 * value, so each running task keeps them alive itself. The app is passed by plain reference and
 * has to outlive the task. The two finishers take references throughout and therefore rely on the
 * awaiting command to hold the objects. The two getters and the popover setter do their work
 * without a finisher.
 */
#pragma once
// The web UI's commands on the list of reusable presets and the choice among
// them, and the responders with which the seven changing ones finish: they
// answer the new state, report the change to analytics and, after a success,
// tell the web UI to read the state again.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "features/analytics/cases/media_presets.hpp"
#include "features/l10n/localiser.hpp"
#include "features/mediapresets/storage.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mediapresets::commands {

using storage::ReusableMediaPresetsItem;
using storage::ReusableMediaPresetsState;
using Store = std::shared_ptr<storage::Storage>;
using Localiser = std::shared_ptr<l10n::Localiser>;
using AnalyticsCase = std::shared_ptr<analytics::cases::media_presets::MediaPresetsAnalytics>;

// The state after a success (or the error of reading it), else the change's
// error; tracked either way; the change event only after a success.
runtime::Task<Result<ReusableMediaPresetsState>> finish_reusable_change(shell::App& app, const storage::Storage& store,
                                                                        const l10n::Localiser& localiser,
                                                                        const analytics::cases::media_presets::MediaPresetsAnalytics& analytics_case,
                                                                        Result<void> change);
// The same for a creation; the new item is dropped.
runtime::Task<Result<ReusableMediaPresetsState>> finish_reusable_creation(
    shell::App& app, const storage::Storage& store, const l10n::Localiser& localiser,
    const analytics::cases::media_presets::MediaPresetsAnalytics& analytics_case,
    Result<ReusableMediaPresetsItem> created);

// Reads only: nothing is tracked and no event is emitted, so the web UI can call it in answer to
// the change event without setting off another.
runtime::Task<Result<ReusableMediaPresetsState>> get_reusable_media_presets_state(Store store, Localiser localiser);
// A success without a value is a valid answer and differs from an error, which means the read
// failed.
runtime::Task<Result<std::optional<std::string>>> get_popover_reusable_media_presets_id(Store store);
// Accepts an empty optional as well as an id. Tracked whatever the outcome, but it takes no app
// and so sends no change event.
runtime::Task<Result<void>> set_popover_reusable_media_presets_id(std::optional<std::string> id, Store store,
                                                                  AnalyticsCase analytics_case);
// Answers the whole state and not the new item. An error may also come from reading the state
// after the item was made, so repeating the call on an error can create a second one.
runtime::Task<Result<ReusableMediaPresetsState>> create_reusable_media_presets(Store store, Localiser localiser,
                                                                              AnalyticsCase analytics_case,
                                                                              shell::App& app);
// Like a creation, it answers the state and not the copy, and an error does not rule out that the
// copy exists.
runtime::Task<Result<ReusableMediaPresetsState>> duplicate_reusable_media_presets(std::string id, Store store,
                                                                                 Localiser localiser,
                                                                                 AnalyticsCase analytics_case,
                                                                                 shell::App& app);
// Both strings are taken by value, since the task may still need them after the caller's own
// arguments are gone.
runtime::Task<Result<ReusableMediaPresetsState>> rename_reusable_media_presets(std::string id,
                                                                              std::string display_name, Store store,
                                                                              Localiser localiser,
                                                                              AnalyticsCase analytics_case,
                                                                              shell::App& app);
// On success the answer is the state read after the deletion, so the caller need not ask for it
// separately.
runtime::Task<Result<ReusableMediaPresetsState>> delete_reusable_media_presets(std::string id, Store store,
                                                                              Localiser localiser,
                                                                              AnalyticsCase analytics_case,
                                                                              shell::App& app);
// Acts on the preset named by the id, whether or not it is the selected one. Unlike a creation, it
// gives the store no localiser; that is used only to read the state afterwards.
runtime::Task<Result<ReusableMediaPresetsState>> reset_reusable_media_presets(std::string id, Store store,
                                                                             Localiser localiser,
                                                                             AnalyticsCase analytics_case,
                                                                             shell::App& app);
// Takes the ids in their new order as one list, so a move is a single change with a single event,
// however many presets shift.
runtime::Task<Result<ReusableMediaPresetsState>> reorder_reusable_media_presets(std::vector<std::string> ordered_ids,
                                                                               Store store, Localiser localiser,
                                                                               AnalyticsCase analytics_case,
                                                                               shell::App& app);
// Changes the choice and not a preset's values, but finishes like the edits: a success emits the
// same change event.
runtime::Task<Result<ReusableMediaPresetsState>> select_reusable_media_presets(std::string id, Store store,
                                                                              Localiser localiser,
                                                                              AnalyticsCase analytics_case,
                                                                              shell::App& app);

}  // namespace quenlo::features::mediapresets::commands
