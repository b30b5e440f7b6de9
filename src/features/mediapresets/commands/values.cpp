/*
 * Reads and writes the values of one preset by its id. The getters pass straight through to the
 * store. The four file parameter setters build a storage key and share one helper that checks the
 * preset, writes the value and tracks the attempt, while the media presets are normalised before
 * they are stored. The setters answer only success or failure and emit no change event here. The
 * name preview uses the provider alone and does not touch the store.
 */
#include "features/mediapresets/commands/values.hpp"

#include <utility>

#include "features/analytics/cases/media_presets.hpp"
#include "features/mf/file_params/output_directory.hpp"
#include "features/mf/output_file/provider.hpp"

namespace quenlo::features::mediapresets::commands {
namespace {

// Writes the value unchanged (never compared with the default or the stored
// value) under the preset's key; tracked whether or not it was written.
template <class T>
runtime::Task<Result<void>> set_param(const storage::Storage& store, const AnalyticsCase& analytics_case,
                                      std::string id, std::string key, T value, std::string failure_id) {
  // An error here skips the write and is returned as it is, without the failure id, which marks
  // failed writes only.
  Result<void> written = co_await store.ensure_reusable_item_exists(id);
  if (written) {
    written = co_await store.table().set(std::move(key), std::move(value));
    if (!written) written = std::unexpected(std::move(written).error().context(std::move(failure_id)));
  }
  co_await analytics_case->track_media_presets_update();
  co_return written;
}

}  // namespace

runtime::Task<Result<nlohmann::ordered_json>> get_media_presets(std::string id, mf::MediaType media_type, Store store) {
  // The default json type sorts object keys, so the ordered copy starts out alphabetical: keys
  // inserted as b, a come out as a, b.
  CO_TRY(nlohmann::json presets, co_await store->get_reusable_media_presets(std::move(id), media_type));
  co_return nlohmann::ordered_json(presets);
}

runtime::Task<Result<void>> set_media_presets(std::string id, mf::MediaType media_type, nlohmann::json presets,
                                              Store store, AnalyticsCase analytics_case) {
  // Checked before normalising, so an error here leaves the presets untouched. The id is passed
  // without a move because the write below needs it again.
  Result<void> written = co_await store->ensure_reusable_item_exists(id);
  if (written) {
    // What gets stored is this completed form and not the argument, so a later read can differ
    // from what was sent. If it fails, nothing is written.
    auto completed = co_await store->normalize_with_predefined(std::move(presets), media_type);
    if (completed) {
      written = co_await store->set_reusable_media_presets(std::move(id), media_type, std::move(*completed));
    } else {
      written = std::unexpected(std::move(completed).error());
    }
  }
  // Reached from all three failures as well as from success, so each attempt is tracked once.
  co_await analytics_case->track_media_presets_update();
  co_return written;
}

runtime::Task<Result<mf::OutputFileDirectoryParams>> get_output_directory(std::string id, Store store) {
  co_return co_await store->get_output_directory(std::move(id));
}

runtime::Task<Result<void>> set_output_directory(std::string id, mf::OutputFileDirectoryParams params, Store store,
                                                 AnalyticsCase analytics_case) {
  // Refused like an argument that does not read: nothing written or tracked.
  CO_TRY_VOID(mf::check_output_directory_nul(params));
  // Built in a statement of its own: the call below moves the id away, and the order in which
  // arguments are initialised is not fixed, so a key built inside the call could see an emptied
  // id.
  std::string key = storage::key_output_directory(id);
  co_return co_await set_param(*store, analytics_case, std::move(id), std::move(key), std::move(params),
                               "store-media-presets-output-directory-update-error");
}

runtime::Task<Result<mf::OutputFileNameParams>> get_output_filename(std::string id, Store store) {
  co_return co_await store->get_output_file_name(std::move(id));
}

runtime::Task<Result<void>> set_output_filename(std::string id, mf::OutputFileNameParams params, Store store,
                                                AnalyticsCase analytics_case) {
  // The key has to be made before the id is moved into the helper.
  std::string key = storage::key_output_file_name(id);
  co_return co_await set_param(*store, analytics_case, std::move(id), std::move(key), std::move(params),
                               "store-media-presets-output-file-name-update-error");
}

runtime::Task<Result<mf::InputFileBehaviourParams>> get_input_file_behaviour(std::string id, Store store) {
  co_return co_await store->get_input_file_behaviour(std::move(id));
}

runtime::Task<Result<void>> set_input_file_behaviour(std::string id, mf::InputFileBehaviourParams params,
                                                     Store store, AnalyticsCase analytics_case) {
  std::string key = storage::key_input_file_behaviour(id);
  // The failure id differs per setter, which tells the web UI's four parameter writes apart in an
  // error.
  co_return co_await set_param(*store, analytics_case, std::move(id), std::move(key), params,
                               "store-media-presets-input-file-behaviour-update-error");
}

runtime::Task<Result<bool>> get_enable_copy_fs_metadata(std::string id, Store store) {
  co_return co_await store->get_enable_copy_fs_metadata(std::move(id));
}

runtime::Task<Result<void>> set_enable_copy_fs_metadata(std::string id, bool enabled, Store store,
                                                        AnalyticsCase analytics_case) {
  std::string key = storage::key_enable_copy_fs_metadata(id);
  // False is written like any other value; it does not remove the key.
  co_return co_await set_param(*store, analytics_case, std::move(id), std::move(key), enabled,
                               "store-media-presets-enable-copy-fs-metadata-update-error");
}

runtime::Task<Result<std::string>> get_output_file_name_preview(std::string pattern,
                                                                std::shared_ptr<mf::output_file::Provider> provider) {
  // Builds {"quality": {"type": "1080p"}}, the only metadata the pattern can draw on in a preview.
  nlohmann::json sample = nlohmann::json::object();
  sample["quality"] = nlohmann::json::object();
  sample["quality"]["type"] = "1080p";
  auto expanded = co_await provider->replace_pattern(std::move(pattern), "kittens", std::move(sample));
  // The web UI gets the id alone.
  if (!expanded) co_return fail("output-file-provider-replace-pattern");
  // The extension is added after the expansion, so a pattern that expands to kittens-1080p is
  // shown as kittens-1080p.mp4.
  co_return *expanded + ".mp4";
}

}  // namespace quenlo::features::mediapresets::commands
