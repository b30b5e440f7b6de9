/*
 * Resolves and edits a file's processing settings in layers. The baseline is the source's params
 * when the handler has them, otherwise the second half of a reusable preset's settings, and the
 * file's own params then replace it member by member. The single-setting getters pick one member
 * of that result, while the setters share one routine that clears a member equal to the baseline
 * instead of storing it. That routine and the reset take the file settings lock before they check
 * that the file is not busy, and emit the queue's state after releasing it.
 */
#include "features/mf/commands_file_settings.hpp"

#include <type_traits>
#include <utility>

#include "features/ext/engine/state.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/file_params/output_directory.hpp"

namespace quenlo::features::mf {

// Hands back the record by value, so a caller can move it into a coroutine; callers keep the id
// separately for the lookups that follow.
Result<MediaFile> require_file(const Handler& handler, std::string_view id) {
  std::optional<MediaFile> file = handler.get_file(id);
  if (!file) return fail("media-file-not-found " + std::string(id));
  return std::move(*file);
}

Result<void> ensure_settings_editable(const Handler& handler, std::string_view id) {
  // The answer holds for the moment of the call. Setters ask once they have the lock, because a
  // job may have started while they waited for it.
  if (handler.engine()->jobs.is_busy(id))
    return fail("media-file-settings-not-editable-while-processing " + std::string(id));
  return {};
}

bool follows_popover_preset(const MediaFile& file) {
  return std::holds_alternative<source::PopoverWindow>(file.file_source);
}

namespace {

// Turns a null store into an error so that callers can dereference the result, and returns a
// shared pointer that keeps the store alive across their awaits.
Result<std::shared_ptr<const mediapresets::storage::Storage>> presets_store(const Handler& handler) {
  const auto& store = handler.stores().media_presets;
  if (!store) return fail("media-files-handler-media-presets-store-missing");
  return store;
}

// Member by member `over`, else `base`.
CurrentFileParams lay_over(CurrentFileParams base, const CurrentFileParams& over) {
  if (over.outputDirectory) base.outputDirectory = over.outputDirectory;
  if (over.outputFileName) base.outputFileName = over.outputFileName;
  if (over.inputFileBehaviour) base.inputFileBehaviour = over.inputFileBehaviour;
  // As above, presence decides and not the value: an own `false` over a baseline `true` gives
  // `false`.
  if (over.enableCopyFsMetadata) base.enableCopyFsMetadata = over.enableCopyFsMetadata;
  return base;
}

}  // namespace

runtime::Task<Result<CurrentFileParams>> get_file_baseline_params(std::shared_ptr<Handler> handler, MediaFile file) {
  std::optional<CurrentFileParams> source = handler->get_source_params(file.id);
  // No merging with the preset here: a member the source's params leave unset stays unset in the
  // baseline, and a getter without a default then fails unless the file's own half has it.
  if (source) co_return std::move(*source);
  CO_TRY(std::shared_ptr<const mediapresets::storage::Storage> store, presets_store(*handler));
  if (follows_popover_preset(file)) {
    CO_TRY(mediapresets::storage::Storage::Settings settings,
           co_await store->get_popover_reusable_settings(file.media_type));
    // The second half of the pair holds the file params; the first holds the media presets and is
    // not needed here.
    co_return std::move(settings.second);
  }
  CO_TRY(mediapresets::storage::Storage::Settings settings,
         co_await store->get_selected_reusable_settings(file.media_type));
  co_return std::move(settings.second);
}

runtime::Task<Result<CurrentFileParams>> get_file_effective_params(std::shared_ptr<Handler> handler,
                                                                   std::string file_id) {
  CO_TRY(MediaFile file, require_file(*handler, file_id));
  CO_TRY(CurrentFileParams baseline, co_await get_file_baseline_params(handler, std::move(file)));
  std::optional<CurrentFileParams> own = handler->get_file_params(file_id);
  if (!own) co_return baseline;
  co_return lay_over(std::move(baseline), *own);
}

}  // namespace quenlo::features::mf

namespace quenlo::features::mf::commands {

namespace {

// Writes one member of the file's own half: cleared when the new value is
// what the baseline already gives, set otherwise. The other members stay.
template <class T>
runtime::Task<Result<void>> set_member(HandlerPtr handler, std::string file_id,
                                       std::optional<T> CurrentFileParams::*member, T value) {
  CO_TRY(MediaFile file, require_file(*handler, file_id));
  // From the editability check to the write: two setters of one file would
  // otherwise each write back the half they read and lose the other's member.
  runtime::AsyncMutex::Guard guard = co_await handler->lock_file_settings();
  CO_TRY_VOID(ensure_settings_editable(*handler, file_id));
  // `file` is given away here, so the steps below go by `file_id`.
  CO_TRY(CurrentFileParams baseline, co_await get_file_baseline_params(handler, std::move(file)));
  std::optional<CurrentFileParams> current = handler->get_file_params(file_id);
  CurrentFileParams own = current.value_or(CurrentFileParams{});
  bool same = false;
  // An unset bool in the baseline counts as false, as it does in get_file_enable_copy_fs_metadata.
  // With the baseline unset, setting false clears the own member and setting true stores it.
  if constexpr (std::is_same_v<T, bool>) {
    same = (baseline.*member).value_or(false) == value;
  } else {
    // Other types have no such default: an unset baseline equals nothing, so the value is stored.
    // The presence test must come first, since an empty optional may not be dereferenced.
    same = (baseline.*member).has_value() && *(baseline.*member) == value;
  }
  if (same) {
    (own.*member).reset();
  } else {
    own.*member = std::move(value);
  }
  // Written even when the last member was just cleared, so a half may be present yet empty;
  // has_file_processing_settings_override therefore tests is_empty too.
  handler->set_file_params(file_id, std::move(own));
  guard.unlock();
  handler->emit_state_to_frontend(false);
  co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<OutputFileDirectoryParams>> get_file_output_directory(std::string file_id, HandlerPtr handler) {
  CO_TRY(CurrentFileParams effective, co_await get_file_effective_params(handler, std::move(file_id)));
  // With no directory in either layer the output goes beside the input, so this getter has an
  // answer where the output name's getter fails.
  co_return effective.outputDirectory.value_or(OutputFileDirectoryParams{file_params::SameAsInput{}});
}

runtime::Task<Result<void>> set_file_output_directory(std::string file_id, OutputFileDirectoryParams params,
                                                      HandlerPtr handler) {
  // Checked before the file lookup and the lock, so a rejected directory changes nothing.
  CO_TRY_VOID(check_output_directory(params));
  // The pointer to member tells set_member which field to compare and write, and also fixes the
  // value type.
  co_return co_await set_member(std::move(handler), std::move(file_id), &CurrentFileParams::outputDirectory,
                                std::move(params));
}

runtime::Task<Result<OutputFileNameParams>> get_file_output_filename(std::string file_id, HandlerPtr handler) {
  CO_TRY(CurrentFileParams effective, co_await get_file_effective_params(handler, std::move(file_id)));
  // There is no default name to fall back on, so a member missing from both layers is an error.
  if (!effective.outputFileName) co_return fail("missing-file-output-file-name");
  co_return std::move(*effective.outputFileName);
}

runtime::Task<Result<void>> set_file_output_filename(std::string file_id, OutputFileNameParams params,
                                                     HandlerPtr handler) {
  co_return co_await set_member(std::move(handler), std::move(file_id), &CurrentFileParams::outputFileName,
                                std::move(params));
}

runtime::Task<Result<InputFileBehaviourParams>> get_file_input_file_behaviour(std::string file_id,
                                                                              HandlerPtr handler) {
  CO_TRY(CurrentFileParams effective, co_await get_file_effective_params(handler, std::move(file_id)));
  if (!effective.inputFileBehaviour) co_return fail("missing-file-input-file-behaviour");
  co_return *effective.inputFileBehaviour;
}

runtime::Task<Result<void>> set_file_input_file_behaviour(std::string file_id, InputFileBehaviourParams params,
                                                          HandlerPtr handler) {
  co_return co_await set_member(std::move(handler), std::move(file_id), &CurrentFileParams::inputFileBehaviour,
                                params);
}

runtime::Task<Result<bool>> get_file_enable_copy_fs_metadata(std::string file_id, HandlerPtr handler) {
  CO_TRY(CurrentFileParams effective, co_await get_file_effective_params(handler, std::move(file_id)));
  // This default must match the one set_member compares with, or a member cleared as equal to the
  // baseline would read back differently.
  co_return effective.enableCopyFsMetadata.value_or(false);
}

runtime::Task<Result<void>> set_file_enable_copy_fs_metadata(std::string file_id, bool enabled, HandlerPtr handler) {
  co_return co_await set_member(std::move(handler), std::move(file_id), &CurrentFileParams::enableCopyFsMetadata,
                                enabled);
}

runtime::Task<Result<bool>> has_file_processing_settings_override(std::string file_id, HandlerPtr handler) {
  CO_TRY(MediaFile file, require_file(*handler, file_id));
  std::optional<CurrentFileParams> own = handler->get_file_params(file_id);
  std::optional<nlohmann::json> presets = handler->get_media_presets_override(file_id);
  // Presence alone is not enough for the own params or the presets: an empty half, or presets
  // without an effective override, do not count.
  co_return (own && !is_empty(*own)) || file.has_source_settings_override ||
      (presets && has_effective_presets_override(*presets));
}

runtime::Task<Result<void>> reset_file_processing_settings(std::string file_id, HandlerPtr handler) {
  CO_TRY_VOID(require_file(*handler, file_id));
  runtime::AsyncMutex::Guard guard = co_await handler->lock_file_settings();
  CO_TRY_VOID(ensure_settings_editable(*handler, file_id));
  // Both stores are cleared under one hold of the lock, so a setter waiting for it finds neither
  // the old presets nor the old params.
  handler->remove_media_presets_override(file_id);
  // A half with its members unset lets each setting come from the baseline again.
  handler->set_file_params(file_id, CurrentFileParams{});
  guard.unlock();
  handler->emit_state_to_frontend(false);
  co_return Result<void>{};
}

}  // namespace quenlo::features::mf::commands
