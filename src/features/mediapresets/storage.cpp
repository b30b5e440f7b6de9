/*
 * Keeps the reusable presets in a key-value table: one key for the item list, one each for the
 * selected and the popover id, and a group of keys per preset built from its id. init must run
 * first, as it creates the table, makes or repairs the list and selection, and starts the watcher
 * for configuration changes. Reads of presets fill in members missing from the predefined ones and
 * store the result. Changes to list or names end in sync_shared_data, which rebuilds a JSON
 * document from list and manifest and hands it to the writer. Copies of a Storage share the list
 * lock and the subscription flag.
 */
#include "features/mediapresets/storage.hpp"

#include <algorithm>
#include <exception>

#include "features/l10n/localiser.hpp"
#include "features/predefinedpresets/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/mediapresets/storage_options.hpp"
#include "features/shareddata/writer.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/random.hpp"

namespace quenlo::features::mediapresets::storage {
namespace {

using corvane::config_change::ChangeKind;

constexpr std::string_view kKeyPrefix = "media_presets_reusable";

// Joins prefix, id and suffix with underscores: id "abc" and suffix "output_directory" give
// "media_presets_reusable_abc_output_directory". The result names stored data, so a change of
// format would leave existing entries unread.
std::string param_key(std::string_view id, std::string_view suffix) {
  std::string key(kKeyPrefix);
  key += '_';
  key += id;
  key += '_';
  key += suffix;
  return key;
}

}  // namespace

// Index first, then name, then id, so that items sharing an index still come out in the same order
// on each read. Index and name pairs of 1 "b", 0 "z" and 1 "a" are sorted to "z", "a", "b".
void sort_items(Items& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const StoredReusableMediaPresetsItem& a, const StoredReusableMediaPresetsItem& b) {
                     if (a.orderIndex != b.orderIndex) return a.orderIndex < b.orderIndex;
                     // std::string compares bytes as unsigned char.
                     if (a.displayName != b.displayName) return a.displayName < b.displayName;
                     return a.id < b.id;
                   });
}

std::string new_reusable_id() { return utils::random::prefixed_random_id("preset", 10); }

// These words are the last part of stored keys. If one changed, the presets under the old key
// would no longer be found and read_normalised would store the predefined ones under the new key.
std::string_view media_type_key_word(mf::MediaType type) {
  switch (type) {
    case mf::MediaType::Video: return "Video";
    case mf::MediaType::Image: return "Image";
    case mf::MediaType::Gif: return "Gif";
    case mf::MediaType::Pdf: return "Pdf";
  }
  // Reached only for a value outside the four cases, which then shares the key of Video.
  return "Video";
}

// The suffixes differ from each other and from the media type words, so the entries of one preset
// do not collide.
std::string key_output_directory(std::string_view id) { return param_key(id, "output_directory"); }
std::string key_output_file_name(std::string_view id) { return param_key(id, "output_file_name"); }
std::string key_input_file_behaviour(std::string_view id) { return param_key(id, "input_file_behaviour"); }
std::string key_enable_copy_fs_metadata(std::string_view id) { return param_key(id, "enable_copy_fs_metadata"); }

// Works on the top level only and leaves values already there alone, even null ones or nested
// objects with fewer members. Presets {"a":1} and predefined {"a":2,"b":3} give {"a":1,"b":3} and
// true. Members unknown to the predefined presets are kept. The result tells the caller whether
// there is anything to write back.
Result<bool> add_missing_members(nlohmann::json& presets, const nlohmann::json& predefined) {
  if (!presets.is_object()) return fail("media-presets-normalize-presets-not-object");
  if (!predefined.is_object()) return fail("media-presets-normalize-predefined-not-object");
  bool added = false;
  for (const auto& [key, value] : predefined.items()) {
    if (presets.contains(key)) continue;
    presets[key] = value;
    added = true;
  }
  return added;
}

// ---------------------------------------------------------------- construction

Storage::Storage(shell::App& app, service::kv_store::KvStore table, std::string default_pattern,
                 predefinedpresets::storage::Storage predefined, std::shared_ptr<shareddata::Writer> writer,
                 remote_config_manifest::storage::Storage manifest)
    : app_(&app),
      table_(std::move(table)),
      default_pattern_(std::make_shared<const std::string>(std::move(default_pattern))),
      predefined_(std::make_shared<const predefinedpresets::storage::Storage>(std::move(predefined))),
      writer_(std::move(writer)),
      manifest_(std::make_shared<const remote_config_manifest::storage::Storage>(std::move(manifest))),
      subscribed_(std::make_shared<std::atomic<bool>>(false)),
      list_lock_(std::make_shared<runtime::AsyncMutex>()) {}

// A factory, because opening the table can fail and a constructor could not return that as a
// Result. The object is usable for reading only after init.
Result<Storage> Storage::create(shell::App& app, const service::kv_store::KvDatabase& db,
                                std::string_view table_name, std::string default_pattern,
                                predefinedpresets::storage::Storage predefined,
                                std::shared_ptr<shareddata::Writer> writer,
                                remote_config_manifest::storage::Storage manifest) {
  service::kv_store::KvStore table = TRY_CTX(db.table(table_name), "media-presets-store-init");
  return Storage(app, std::move(table), std::move(default_pattern), std::move(predefined), std::move(writer),
                 std::move(manifest));
}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

// Id "abc" with Video gives "media_presets_reusable_abc_Video".
std::string Storage::reusable_media_presets_key(std::string_view id, mf::MediaType type) {
  return param_key(id, media_type_key_word(type));
}

// ---------------------------------------------------------------- list and ids

runtime::Task<Result<Items>> Storage::get_reusable_items() const {
  CO_TRY(std::optional<Items> stored, co_await table_.get<Items>(std::string(kItemsKey)));
  // An absent list is an error here, while a stored empty one is returned as it is. init makes
  // sure that a list exists.
  if (!stored) co_return fail("media-presets-items-missing");
  // Sorted on each read, since callers treat positions in the list as the order shown to the user.
  sort_items(*stored);
  co_return std::move(*stored);
}

// Stores the list as given, without sorting or numbering it. Callers that add, remove or move
// items have to call renumber first.
runtime::Task<Result<void>> Storage::set_reusable_items(Items items) const {
  CO_TRY_VOID_CTX(co_await table_.set(std::string(kItemsKey), std::move(items)),
                  "store-media-presets-items-update-error");
  co_return Result<void>{};
}

runtime::Task<Result<bool>> Storage::has_reusable_item(std::string id) const {
  CO_TRY(Items items, co_await get_reusable_items());
  co_return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
}

// Turns "not listed" into a failure, for methods that must not read or write under the id of a
// preset that is gone.
runtime::Task<Result<void>> Storage::ensure_reusable_item_exists(std::string id) const {
  CO_TRY(bool found, co_await has_reusable_item(std::move(id)));
  if (!found) co_return fail("media-presets-item-missing");
  co_return Result<void>{};
}

runtime::Task<Result<std::string>> Storage::get_selected_reusable_id() const {
  CO_TRY(std::optional<std::string> id, co_await table_.get<std::string>(std::string(kSelectedIdKey)));
  if (!id) co_return fail("media-presets-selected-id-missing");
  // A selected id that is no longer listed is a failure here and is not repaired, unlike a popover
  // id. init is where a bad selection is replaced by the first item.
  CO_TRY_VOID(co_await ensure_reusable_item_exists(*id));
  co_return std::move(*id);
}

// Does not check the id. Callers pass one that they have just listed, checked or taken from the
// list.
runtime::Task<Result<void>> Storage::set_selected_reusable_id(std::string id) const {
  CO_TRY_VOID_CTX(co_await table_.set(std::string(kSelectedIdKey), std::move(id)),
                  "store-media-presets-selected-id-update-error");
  co_return Result<void>{};
}

runtime::Task<Result<std::optional<std::string>>> Storage::get_popover_reusable_id() const {
  CO_TRY(std::optional<std::string> id, co_await table_.get<std::string>(std::string(kPopoverIdKey)));
  // No choice for the popover is a normal answer, not a failure. get_popover_reusable_settings
  // then uses the selected preset.
  if (!id) co_return std::optional<std::string>();
  CO_TRY(bool found, co_await has_reusable_item(*id));
  if (found) co_return std::move(id);
  // A popover id that names no preset any more is dropped.
  CO_TRY_VOID_CTX(co_await set_popover_reusable_id(std::nullopt), "media-presets-popover-selected-id-clear-invalid");
  co_return std::optional<std::string>();
}

runtime::Task<Result<void>> Storage::set_popover_reusable_id(std::optional<std::string> id) const {
  // An absent id removes the key and returns before the check below. That lets
  // get_popover_reusable_id clear a stale id through this method.
  if (!id) {
    CO_TRY_VOID_CTX(co_await table_.remove(std::string(kPopoverIdKey)),
                    "store-media-presets-popover-selected-id-delete-error");
    co_return Result<void>{};
  }
  // Needs the id in the stored list, so a new preset must be listed before it can be chosen for
  // the popover.
  CO_TRY_VOID(co_await ensure_reusable_item_exists(*id));
  CO_TRY_VOID_CTX(co_await table_.set(std::string(kPopoverIdKey), std::move(*id)),
                  "store-media-presets-popover-selected-id-update-error");
  co_return Result<void>{};
}

// ---------------------------------------------------------------- presets

runtime::Task<Result<std::pair<nlohmann::json, bool>>> Storage::read_normalised(std::string id,
                                                                               mf::MediaType type) const {
  // The predefined presets first: without a manifest the read fails even
  // for a complete stored object.
  CO_TRY(nlohmann::json predefined, co_await predefined_->get_presets(type));
  const std::string key = reusable_media_presets_key(id, type);
  CO_TRY(std::optional<nlohmann::json> stored, co_await table_.get<nlohmann::json>(key));
  // Nothing stored for this type yet: the predefined presets are saved as this preset's own and
  // returned. The true in the answer means that the table was written.
  if (!stored) {
    CO_TRY_VOID(co_await set_reusable_media_presets(id, type, predefined));
    co_return std::pair<nlohmann::json, bool>(std::move(predefined), true);
  }
  // Fails if either side is not a JSON object, and the stored value is then left as it is.
  CO_TRY_CTX(const bool added, add_missing_members(*stored, predefined), "media-presets-normalize-reusable");
  // Writes only when a member was added, so reading again with the same predefined presets writes
  // nothing.
  if (added) CO_TRY_VOID(co_await set_reusable_media_presets(id, type, *stored));
  co_return std::pair<nlohmann::json, bool>(std::move(*stored), added);
}

runtime::Task<Result<nlohmann::json>> Storage::get_reusable_media_presets(std::string id, mf::MediaType type) const {
  // read_normalised writes presets for whatever id it gets, so without this check a read with a
  // deleted id would create its keys again.
  CO_TRY_VOID(co_await ensure_reusable_item_exists(id));
  CO_TRY(auto read, co_await read_normalised(std::move(id), type));
  co_return std::move(read.first);
}

// Goes through get_reusable_media_presets, its check of the id included, so an id that is not
// listed fails here too.
runtime::Task<Result<nlohmann::json>> Storage::get_reusable_media_presets_unchecked(std::string id,
                                                                                   mf::MediaType type) const {
  co_return co_await get_reusable_media_presets(std::move(id), type);
}

// Replaces the whole object for this type. The id is not checked, because creating and duplicating
// write presets before the item is in the list.
runtime::Task<Result<void>> Storage::set_reusable_media_presets(std::string id, mf::MediaType type,
                                                                nlohmann::json presets) const {
  CO_TRY_VOID_CTX(co_await table_.set(reusable_media_presets_key(id, type), std::move(presets)),
                  "store-media-presets-reusable-update-error");
  co_return Result<void>{};
}

runtime::Task<Result<nlohmann::json>> Storage::get_selected_media_presets(mf::MediaType type) const {
  CO_TRY(std::string id, co_await get_selected_reusable_id());
  co_return co_await get_reusable_media_presets(std::move(id), type);
}

// Completes the given presets in memory and returns them, and nothing is stored. Fails when the
// predefined presets cannot be read.
runtime::Task<Result<nlohmann::json>> Storage::normalize_with_predefined(nlohmann::json presets,
                                                                        mf::MediaType type) const {
  CO_TRY(nlohmann::json predefined, co_await predefined_->get_presets(type));
  CO_TRY_VOID_CTX(add_missing_members(presets, predefined), "media-presets-normalize-with-predefined");
  co_return std::move(presets);
}

runtime::Task<Result<bool>> Storage::normalize_all_reusable_media_presets() const {
  CO_TRY(Items items, co_await get_reusable_items());
  bool changed = false;
  for (const auto& item : items) {
    for (mf::MediaType type : kMediaTypes) {
      // Calls the inner read directly, as the ids come from the list just read. Its writing back
      // is the purpose here, and the presets it returns are dropped.
      CO_TRY(auto read, co_await read_normalised(item.id, type));
      // The read has already happened above, so a true from an earlier preset does not skip the
      // later ones.
      changed = changed || read.second;
    }
  }
  co_return changed;
}

// ---------------------------------------------------------------- file parameters

runtime::Task<Result<mf::OutputFileDirectoryParams>> Storage::get_output_directory(std::string id) const {
  CO_TRY_VOID(co_await ensure_reusable_item_exists(id));
  CO_TRY(auto stored, co_await table_.get<mf::OutputFileDirectoryParams>(key_output_directory(id)));
  if (stored) co_return std::move(*stored);
  // The fallback is returned but not stored, so the key stays absent until a value is set.
  co_return mf::OutputFileDirectoryParams(mf::file_params::SameAsInput{});
}

runtime::Task<Result<mf::OutputFileNameParams>> Storage::get_output_file_name(std::string id) const {
  CO_TRY_VOID(co_await ensure_reusable_item_exists(id));
  CO_TRY(auto stored, co_await table_.get<mf::OutputFileNameParams>(key_output_file_name(id)));
  if (stored) co_return std::move(*stored);
  // Uses the pattern given at construction, so a preset without a stored name rule follows the
  // configured default.
  co_return mf::OutputFileNameParams(mf::file_params::BuildFromPattern{*default_pattern_});
}

runtime::Task<Result<mf::InputFileBehaviourParams>> Storage::get_input_file_behaviour(std::string id) const {
  CO_TRY_VOID(co_await ensure_reusable_item_exists(id));
  CO_TRY(auto stored, co_await table_.get<mf::InputFileBehaviourParams>(key_input_file_behaviour(id)));
  co_return stored.value_or(mf::InputFileBehaviourParams::Keep);
}

runtime::Task<Result<bool>> Storage::get_enable_copy_fs_metadata(std::string id) const {
  CO_TRY_VOID(co_await ensure_reusable_item_exists(id));
  CO_TRY(auto stored, co_await table_.get<bool>(key_enable_copy_fs_metadata(id)));
  co_return stored.value_or(false);
}

// Four separate reads, each with its own check of the id. The first failure ends the call, so the
// parameters come back complete or not at all.
runtime::Task<Result<mf::CurrentFileParams>> Storage::get_file_params(std::string id) const {
  mf::CurrentFileParams params;
  CO_TRY(params.outputDirectory, co_await get_output_directory(id));
  CO_TRY(params.outputFileName, co_await get_output_file_name(id));
  CO_TRY(params.inputFileBehaviour, co_await get_input_file_behaviour(id));
  CO_TRY(params.enableCopyFsMetadata, co_await get_enable_copy_fs_metadata(id));
  co_return params;
}

runtime::Task<Result<mf::CurrentFileParams>> Storage::get_selected_file_params() const {
  CO_TRY(std::string id, co_await get_selected_reusable_id());
  co_return co_await get_file_params(std::move(id));
}

runtime::Task<Result<Storage::Settings>> Storage::get_selected_reusable_settings(mf::MediaType type) const {
  // The id is read once and used for both parts, so presets and file parameters belong to the same
  // preset even if the selection changes in between.
  CO_TRY(std::string id, co_await get_selected_reusable_id());
  CO_TRY(nlohmann::json presets, co_await get_reusable_media_presets(id, type));
  CO_TRY(mf::CurrentFileParams params, co_await get_file_params(id));
  co_return Settings(std::move(presets), std::move(params));
}

runtime::Task<Result<Storage::Settings>> Storage::get_popover_reusable_settings(mf::MediaType type) const {
  CO_TRY(std::optional<std::string> popover, co_await get_popover_reusable_id());
  // Also taken when the stored popover id named a deleted preset, since the read above drops such
  // an id and answers with none.
  if (!popover) co_return co_await get_selected_reusable_settings(type);
  CO_TRY(nlohmann::json presets, co_await get_reusable_media_presets(*popover, type));
  CO_TRY(mf::CurrentFileParams params, co_await get_file_params(*popover));
  co_return Settings(std::move(presets), std::move(params));
}

// ---------------------------------------------------------------- start-up and changes

runtime::Task<Result<void>> Storage::init() const {
  CO_TRY_VOID_CTX(co_await table_.init_table(), "media-presets-store-init-table");
  // Read straight from the table, because get_reusable_items treats an absent list as a failure
  // and here it only means a first start.
  CO_TRY(std::optional<Items> stored, co_await table_.get<Items>(std::string(kItemsKey)));
  Items items = stored ? std::move(*stored) : Items{};
  // A stored but empty list is handled like an absent one: one preset with a translated default
  // name is created and selected, so there is a preset to work with.
  if (items.empty()) {
    StoredReusableMediaPresetsItem item = new_reusable_item(*l10n::Localiser::managed(*app_), kInitialDisplayNameId, 0);
    CO_TRY_VOID(co_await write_predefined_media_presets(item.id));
    CO_TRY_VOID(co_await write_default_file_params(item.id));
    // Copied now, because the item is moved into the list before its id is needed for the
    // selection.
    const std::string id = item.id;
    // Built apart: GCC 12 cannot keep an initializer list's array across co_await.
    Items created;
    created.push_back(std::move(item));
    CO_TRY_VOID(co_await set_reusable_items(std::move(created)));
    CO_TRY_VOID(co_await set_selected_reusable_id(id));
  } else {
    // Sorted before numbering, so that gaps and repeated indexes are resolved without changing the
    // visible order: 0, 2, 2 become 0, 1, 2.
    sort_items(items);
    renumber(items);
    // Read straight from the table, as get_selected_reusable_id would fail on the very cases
    // repaired here, an absent id and one that is not listed.
    CO_TRY(std::optional<std::string> selected, co_await table_.get<std::string>(std::string(kSelectedIdKey)));
    const bool valid = selected && std::any_of(items.begin(), items.end(),
                                               [&](const auto& item) { return item.id == *selected; });
    if (!valid) {
      if (items.empty()) co_return fail("media-presets-initialise-first-item-missing");
      CO_TRY_VOID(co_await set_selected_reusable_id(items.front().id));
    }
    CO_TRY_VOID(co_await set_reusable_items(std::move(items)));
  }

  bool expected = false;
  // The exchange from false to true succeeds once. As copies of the store share the flag, calling
  // init again or on a copy does not start a second watcher.
  if (subscribed_->compare_exchange_strong(expected, true)) {
    auto rx = corvane::config_change::subscribe_channel(*corvane::config_change::Mediator::managed(*app_));
    // Dropped only at wind-down, when no change is worth watching any more.
    (void)app_->spawn(watch_config_changes(*this, std::move(rx)));
  }

  // Brings stored presets up to the current predefined ones before init ends. A failure here fails
  // init, although the watcher is already running by then.
  CO_TRY(bool normalised, co_await normalize_all_reusable_media_presets());
  if (normalised) emit_reusable_changed(*app_);
  // Whether a name changed does not matter, since the shared data is written next in either case.
  CO_TRY(bool renamed, co_await localise_default_display_names(*l10n::Localiser::managed(*app_)));
  (void)renamed;
  co_await sync_shared_data();
  co_return Result<void>{};
}

// A failure returned from here goes back to the subscriber set up in watch_config_changes.
// Problems with the shared data are not among them, as sync_shared_data reports those itself.
runtime::Task<Result<void>> Storage::react_to_change(ChangeKind kind) const {
  switch (kind) {
    // The shared data is written and the event sent even when no preset gained a member, because
    // the options in the document come from the manifest as well.
    case ChangeKind::PredefinedPresetsChanged: {
      CO_TRY(bool changed, co_await normalize_all_reusable_media_presets());
      (void)changed;
      co_await sync_shared_data();
      emit_reusable_changed(*app_);
      break;
    }
    // The mapping appears only in the shared document, so the stored presets are not touched and
    // no event is sent.
    case ChangeKind::MediaTypesMappingChanged: co_await sync_shared_data(); break;
    // Of the data kept here, a language change affects only the default names, so the document is
    // rewritten just when one of them has changed.
    case ChangeKind::LocaleChanged: {
      CO_TRY(bool changed, co_await localise_default_display_names(*l10n::Localiser::managed(*app_)));
      if (changed) co_await sync_shared_data();
      break;
    }
    default: break;
  }
  co_return Result<void>{};
}

// Takes the store by value, so the running coroutine owns its copy and does not depend on the
// object that init was called on. The copy still shares table, lock and flag with the other
// copies.
runtime::Task<void> Storage::watch_config_changes(Storage store, runtime::Receiver<ChangeKind> rx) {
  corvane::config_change::Subscriber subscriber{
      corvane::config_change::kMediaPresetsKinds,
      [store](ChangeKind kind) { return store.react_to_change(kind); },
      [](ChangeKind kind) -> std::string {
        // The two kinds named here are those whose handling can return a failure. A mapping change
        // only calls sync_shared_data, which returns nothing.
        if (kind == ChangeKind::PredefinedPresetsChanged) return "media-presets-normalize-after-manifest-change-error";
        if (kind == ChangeKind::LocaleChanged) return "media-presets-localise-default-names-after-language-change-error";
        return {};
      }};
  shell::App& app = *store.app_;
  co_await corvane::config_change::run_subscriber(app, std::move(rx), std::move(subscriber));
}

runtime::Task<Result<bool>> Storage::localise_default_display_names(const l10n::Localiser& localiser) const {
  // Taken here, so callers must not hold it already. init, react_to_change and the state read call
  // this without it, while a rename running at the same time waits and is not overwritten.
  runtime::AsyncMutex::Guard guard = co_await list_lock_->lock();
  CO_TRY(Items items, co_await get_reusable_items());
  bool changed = false;
  for (auto& item : items) {
    // A preset renamed by the user has no message id any more, so its name is left alone in
    // whatever language it was typed.
    if (!item.displayNameL10nKey) continue;
    std::string text = localiser.get(*item.displayNameL10nKey);
    // An unchanged name does not count as a change, which spares the write below and the caller's
    // rewrite of the shared data.
    if (text == item.displayName) continue;
    item.displayName = std::move(text);
    changed = true;
  }
  if (!changed) co_return false;
  CO_TRY_VOID(co_await set_reusable_items(std::move(items)));
  co_return true;
}

runtime::Task<Result<ReusableMediaPresetsState>> Storage::get_reusable_media_presets_state(
    const l10n::Localiser& localiser) const {
  // Done before the list is read, so the answer carries names in the current language. It can
  // therefore write to the table although the method only returns state.
  CO_TRY(bool renamed, co_await localise_default_display_names(localiser));
  if (renamed) co_await sync_shared_data();
  CO_TRY(Items items, co_await get_reusable_items());
  // Fails when the selected id is absent or not listed, so a returned state has a selection that
  // was in the list when checked.
  CO_TRY(std::string selected, co_await get_selected_reusable_id());
  ReusableMediaPresetsState state;
  state.items.reserve(items.size());
  for (auto& item : items) state.items.push_back({std::move(item.id), std::move(item.displayName), item.orderIndex});
  state.selectedId = std::move(selected);
  co_return state;
}

void Storage::emit_reusable_changed(shell::App& app) { app.emit(kReusableChangedEvent, shell::JsonText()); }

// ---------------------------------------------------------------- shared data

runtime::Task<Result<std::string>> Storage::build_shared_data() const {
  // All three inputs are read before any is checked.
  auto items_read = co_await get_reusable_items();
  auto options_read = co_await manifest_->get_presets_options();
  auto mapping_read = co_await manifest_->get_media_types_mapping();
  ignore_error(options_read, "only the first failure is returned");
  ignore_error(mapping_read, "only the first failure is returned");
  // The order of these checks decides which error is returned: if the list and the mapping both
  // failed, the caller sees the one for the list.
  CO_TRY_CTX(const Items items, std::move(items_read), "media-presets-shared-data-reusable-options",
             "shared-data-reusable-presets-options-build");
  CO_TRY_CTX(const nlohmann::json options, std::move(options_read), "shared-data-presets-options-build");
  CO_TRY_CTX(const auto mapping, std::move(mapping_read), "shared-data-media-types-mapping-build");

  using Doc = nlohmann::ordered_json;
  // An array in the order of the sorted items, so moving a preset in the list also moves it in the
  // document.
  Doc reusable_options = Doc::array();
  for (const auto& item : items) {
    Doc option = Doc::object();
    option["id"] = item.id;
    option["title"] = item.displayName;
    reusable_options.push_back(std::move(option));
  }

  CO_TRY_CTX(const auto view, storage_options::read_presets_options(options), "shared-data-presets-options-parse");
  // Holds pointers into view, which has to live until the loop below is done. The names become the
  // members of "presets_options", in this order.
  const std::pair<std::string_view, const storage_options::ManifestMediaPresetsOptions*> media[] = {
      {"video", &view.video}, {"image", &view.image}, {"gif", &view.gif}, {"pdf", &view.pdf}};
  Doc presets_options = Doc::object();
  for (const auto& [name, options_of_type] : media) {
    // Only "quality" can appear, so the members are in byte order.
    Doc values_by_key = Doc::object();
    for (const auto& section : options_of_type->sections) {
      if (section.id != "quality") continue;
      Doc values = Doc::array();
      for (const auto& option : section.options) {
        // Options of another type are left out. A "quality" section with a singleSelect option "a"
        // and an option "b" of some other type gives {"quality":[{"type":"a"}]}.
        if (option.type != "singleSelect") continue;
        Doc value = Doc::object();
        // The member called "type" carries the option's id, not the option type tested above.
        value["type"] = option.id;
        values.push_back(std::move(value));
      }
      // Comes before the duplicate check, so a section without usable options neither appears in
      // the document nor clashes with a later one of the same id.
      if (values.empty()) continue;
      // A second section with values would replace the first without a trace, so the whole
      // document is refused and the error names the media type and section.
      if (values_by_key.contains(section.id)) {
        co_return fail("shared-data-presets-options-section-id-duplicate media_type=" + std::string(name) +
                       " section_id=" + section.id);
      }
      values_by_key[section.id] = std::move(values);
    }
    // Set even when no section qualified, so each of the four media types is present, if need be
    // with an empty object.
    presets_options[std::string(name)] = std::move(values_by_key);
  }

  // Sorted by extension, so that equal inputs give equal text.
  Doc types_mapping = Doc::object();
  for (const auto& [extension, type] : mapping) types_mapping[extension] = std::string(mf::media_type_name(type));

  // An ordered object writes its members in the order they are added, so the sequence of these
  // lines is the sequence in the text.
  Doc document = Doc::object();
  document["version"] = "1";
  document["reusable_presets"] = Doc::object();
  document["reusable_presets"]["options"] = std::move(reusable_options);
  document["presets_options"] = std::move(presets_options);
  document["media_types_mapping"] = std::move(types_mapping);
  // dump throws when a string is not valid UTF-8, as a stored name could be. The exception becomes
  // an ordinary error, so callers have one way of failing to handle.
  try {
    co_return document.dump(2);
  } catch (const std::exception& e) {
    co_return std::unexpected(Error::msg(e.what()).context("shared-data-document-serialize"));
  }
}

// Returns no result on purpose of its callers: their change is already stored by the time they
// call this, and a document that cannot be built or written does not undo or fail it.
runtime::Task<void> Storage::sync_shared_data() const {
  auto text = co_await build_shared_data();
  Result<void> written;
  if (text) {
    written = co_await writer_->write(std::move(*text));
  } else {
    written = std::unexpected(std::move(text).error());
  }
  // Failures to build and failures to write both end up here and are reported to the application
  // under one id.
  if (!written) app_->report_error("shared-data-sync-presets-data-error", written.error());
}

}  // namespace quenlo::features::mediapresets::storage
