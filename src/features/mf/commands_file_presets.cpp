/*
 * Reads and changes one file's media presets as an override laid over a baseline. A read works out
 * the baseline, merges the stored override into it and returns the result. A full write goes the
 * other way and stores the top-level members that differ from the baseline, while a partial write
 * merges its members into the override already stored. Both writes hold the file settings lock
 * from the editability check to the store, then release it and emit the queue's state.
 */
#include "features/mf/commands_file_presets.hpp"

#include <utility>

#include "features/mediapresets/storage.hpp"
#include "features/mf/commands_file_settings.hpp"
#include "utils/json_merge.hpp"

namespace quenlo::features::mf {

std::string_view media_type_debug_name(MediaType type) {
  switch (type) {
    case MediaType::Video: return "MediaType::Video";
    case MediaType::Image: return "MediaType::Image";
    case MediaType::Gif: return "MediaType::Gif";
    case MediaType::Pdf: return "MediaType::Pdf";
  }
  // Reached with a value outside the cases above; without it control would run off the end of a
  // function that must return.
  return "MediaType::Video";
}

Result<nlohmann::json> presets_difference(const nlohmann::json& baseline, const nlohmann::json& next) {
  if (!baseline.is_object()) return fail("media-presets-baseline-not-object");
  if (!next.is_object()) return fail("media-presets-next-not-object");
  nlohmann::json difference = nlohmann::json::object();
  // Walks `next` alone, so a member only the baseline has is not recorded. Baseline {"a":1,"b":2}
  // and next {"b":3,"c":4} give {"b":3,"c":4}; next {"a":1} gives {}. A nested object that differs
  // anywhere is copied whole.
  for (const auto& [key, value] : next.items()) {
    auto it = baseline.find(key);
    if (it == baseline.end() || !same_json(*it, value)) difference[key] = value;
  }
  return difference;
}

runtime::Task<Result<nlohmann::json>> get_file_baseline_presets(std::shared_ptr<Handler> handler, MediaFile file,
                                                                MediaType media_type) {
  // The caller names the media type separately from the record, and the store lookups below use
  // it, so a mismatch must fail before any preset is read.
  if (media_type != file.media_type) {
    std::string text = "media-file-type-mismatch file_id = " + file.id + ", expected = ";
    text += media_type_debug_name(media_type);
    text += ", actual = ";
    text += media_type_debug_name(file.media_type);
    co_return fail(std::move(text));
  }
  std::shared_ptr<const mediapresets::storage::Storage> store = handler->stores().media_presets;
  if (!store) co_return fail("media-files-handler-media-presets-store-missing");
  // Comes first, so a file with global presets consults neither the popover's preset nor the
  // selected one.
  if (file.presets_global) {
    CO_TRY_CTX(nlohmann::json normalised,
               co_await store->normalize_with_predefined(std::move(*file.presets_global), media_type),
               "get-file-baseline-normalize-presets-global");
    co_return normalised;
  }
  if (follows_popover_preset(file)) {
    CO_TRY(mediapresets::storage::Storage::Settings settings, co_await store->get_popover_reusable_settings(media_type));
    // The settings are a pair: the first half holds the media presets, the second the file params
    // that get_file_baseline_params returns.
    co_return std::move(settings.first);
  }
  CO_TRY(mediapresets::storage::Storage::Settings settings, co_await store->get_selected_reusable_settings(media_type));
  co_return std::move(settings.first);
}

void store_media_presets_override(Handler& handler, const std::string& id, nlohmann::json value) {
  // The object test matters because empty() is also true for a JSON null, which would otherwise
  // count as a removal.
  if (value.is_object() && value.empty())
    handler.remove_media_presets_override(id);
  else
    handler.set_media_presets_override(id, std::move(value));
}

}  // namespace quenlo::features::mf

namespace quenlo::features::mf::commands {

runtime::Task<Result<nlohmann::ordered_json>> get_file_media_presets(std::string file_id, MediaType media_type,
                                                                     std::shared_ptr<Handler> handler) {
  CO_TRY(MediaFile file, require_file(*handler, file_id));
  CO_TRY(nlohmann::json baseline, co_await get_file_baseline_presets(handler, std::move(file), media_type));
  std::optional<nlohmann::json> current = handler->get_media_presets_override(file_id);
  // A file without an override merges an empty object, so the same path serves both cases.
  const nlohmann::json override_value = current ? std::move(*current) : nlohmann::json::object();
  const nlohmann::json merged = utils::json::merge_override(baseline, override_value);
  // Converts between the two JSON types through text; members come out in the order of the dump,
  // which nlohmann::json sorts by key.
  co_return nlohmann::ordered_json::parse(merged.dump());
}

runtime::Task<Result<void>> set_file_media_presets(std::string file_id, MediaType media_type,
                                                   nlohmann::json media_presets, std::shared_ptr<Handler> handler) {
  CO_TRY(MediaFile file, require_file(*handler, file_id));
  // The same lock as the settings setters: reset and these writes of one file
  // do not interleave.
  runtime::AsyncMutex::Guard guard = co_await handler->lock_file_settings();
  CO_TRY_VOID(ensure_settings_editable(*handler, file_id));
  CO_TRY(nlohmann::json baseline, co_await get_file_baseline_presets(handler, std::move(file), media_type));
  // Presets equal to the baseline give an empty difference, which the next call turns into
  // removing the override, so the file follows its baseline again.
  CO_TRY_CTX(nlohmann::json difference, presets_difference(baseline, media_presets), "set-file-media-presets-diff");
  store_media_presets_override(*handler, file_id, std::move(difference));
  guard.unlock();
  handler->emit_state_to_frontend(false);
  co_return Result<void>{};
}

runtime::Task<Result<void>> set_media_presets_override(std::string file_id, nlohmann::json file_presets,
                                                       std::shared_ptr<Handler> handler) {
  CO_TRY_VOID(require_file(*handler, file_id));
  // The read of the current override and its store stay one step.
  runtime::AsyncMutex::Guard guard = co_await handler->lock_file_settings();
  CO_TRY_VOID(ensure_settings_editable(*handler, file_id));
  std::optional<nlohmann::json> current = handler->get_media_presets_override(file_id);
  // Builds on the stored override, not on the baseline. Nothing here compares with the baseline,
  // so a member equal to it can stay in the override, unlike in set_file_media_presets.
  const nlohmann::json base = current ? std::move(*current) : nlohmann::json::object();
  store_media_presets_override(*handler, file_id, utils::json::merge_override(base, file_presets));
  guard.unlock();
  handler->emit_state_to_frontend(false);
  co_return Result<void>{};
}

}  // namespace quenlo::features::mf::commands
