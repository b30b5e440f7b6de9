// The changes the web UI makes to the list of reusable presets and to the
// choice among them. Each reads the list, changes it in memory and writes it
// back whole; keys of a new preset are written before its item, keys of a
// deleted one removed before the list is rewritten.
#include <algorithm>
#include <map>

#include "features/l10n/localiser.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/predefinedpresets/storage.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mediapresets::storage {
namespace {

// The position of the first item with the id.
std::optional<std::size_t> find_item(const Items& items, std::string_view id) {
  // Gives an index and not an iterator, because the callers go on to insert beside it, erase it or
  // look at its neighbour.
  const auto it = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
  if (it == items.end()) return std::nullopt;
  return static_cast<std::size_t>(it - items.begin());
}

// Leaves out the message id, which matters only to the stored form.
ReusableMediaPresetsItem web_item(const StoredReusableMediaPresetsItem& item) {
  return {item.id, item.displayName, item.orderIndex};
}

}  // namespace

// Keeps the message id next to the text it gave, so that localise_default_display_names can
// translate the name again after a change of language.
StoredReusableMediaPresetsItem new_reusable_item(const l10n::Localiser& localiser, std::string_view message_id,
                                                 std::uint32_t order_index) {
  return {new_reusable_id(), localiser.get(message_id), std::string(message_id), order_index};
}

// Makes each orderIndex equal to the item's position, so the items must already stand in the
// wanted order. With indexes 0, 1, 2 and the middle item erased, 0 and 2 become 0 and 1.
void renumber(Items& items) {
  for (std::size_t i = 0; i < items.size(); ++i) items[i].orderIndex = static_cast<std::uint32_t>(i);
}

// Replaces the presets of each media type in turn and does not check that the id is listed, since
// new presets are written before their item. A failure part way leaves the earlier types written.
runtime::Task<Result<void>> Storage::write_predefined_media_presets(std::string id) const {
  for (mf::MediaType type : kMediaTypes) {
    CO_TRY(nlohmann::json predefined, co_await predefined_->get_presets(type));
    CO_TRY_VOID(co_await set_reusable_media_presets(id, type, std::move(predefined)));
  }
  co_return Result<void>{};
}

// These are the same values the getters fall back to when a key is absent. Writing them fixes the
// pattern text for this preset, so a later change of the configured default does not reach it.
runtime::Task<Result<void>> Storage::write_default_file_params(std::string id) const {
  const mf::OutputFileDirectoryParams directory = mf::file_params::SameAsInput{};
  const mf::OutputFileNameParams name = mf::file_params::BuildFromPattern{*default_pattern_};
  CO_TRY_VOID(co_await table_.set(key_output_directory(id), directory));
  CO_TRY_VOID(co_await table_.set(key_output_file_name(id), name));
  CO_TRY_VOID(co_await table_.set(key_input_file_behaviour(id), mf::InputFileBehaviourParams::Keep));
  CO_TRY_VOID(co_await table_.set(key_enable_copy_fs_metadata(id), false));
  co_return Result<void>{};
}

runtime::Task<Result<ReusableMediaPresetsItem>> Storage::create_reusable_media_presets(
    const l10n::Localiser& localiser) const {
  // Held until the coroutine returns, so no other change that takes this lock can come between
  // reading the list and writing it back.
  runtime::AsyncMutex::Guard guard = co_await list_lock_->lock();
  StoredReusableMediaPresetsItem item = new_reusable_item(localiser, kNewDisplayNameId, 0);
  CO_TRY(Items items, co_await get_reusable_items());
  // A copy goes in at the front, and the original stays here for its id and for the answer. A list
  // of A and B becomes new 0, A 1, B 2, which agrees with the index 0 given above.
  items.insert(items.begin(), item);
  renumber(items);
  // If one of these writes fails, the stored list does not yet name the new id, so no half-written
  // preset shows up in it.
  CO_TRY_VOID(co_await write_predefined_media_presets(item.id));
  CO_TRY_VOID(co_await write_default_file_params(item.id));
  CO_TRY_VOID(co_await set_reusable_items(std::move(items)));
  co_await sync_shared_data();
  // Selected only once it is listed, because get_selected_reusable_id fails for an id that the
  // list does not hold.
  CO_TRY_VOID(co_await set_selected_reusable_id(item.id));
  co_return web_item(item);
}

runtime::Task<Result<ReusableMediaPresetsItem>> Storage::duplicate_reusable_media_presets(
    std::string source_id, const l10n::Localiser& localiser) const {
  runtime::AsyncMutex::Guard guard = co_await list_lock_->lock();
  CO_TRY(Items items, co_await get_reusable_items());
  const std::optional<std::size_t> source = find_item(items, source_id);
  if (!source) co_return fail("media-presets-duplicate-source-missing");
  // The copy goes directly below its source: a source at position 1 puts it at 2, and the items
  // from there on move down by one.
  const std::size_t position = *source + 1;
  StoredReusableMediaPresetsItem item =
      new_reusable_item(localiser, kNewDisplayNameId, static_cast<std::uint32_t>(position));
  // Reading through the getter first fills in members the source lacks, and may store them for the
  // source too, so the copy starts out complete.
  for (mf::MediaType type : kMediaTypes) {
    CO_TRY(nlohmann::json presets, co_await get_reusable_media_presets(source_id, type));
    CO_TRY_VOID(co_await set_reusable_media_presets(item.id, type, std::move(presets)));
  }
  // What the source only has by default is written explicitly for the copy.
  CO_TRY_VOID_CTX(co_await copy_file_params(source_id, item.id), "media-presets-duplicate-output-settings");
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), item);
  renumber(items);
  CO_TRY_VOID(co_await set_reusable_items(std::move(items)));
  co_await sync_shared_data();
  CO_TRY_VOID(co_await set_selected_reusable_id(item.id));
  co_return web_item(item);
}

// The getters check that the source is listed. The target is written straight to the table, as it
// has no item yet.
runtime::Task<Result<void>> Storage::copy_file_params(std::string from, std::string to) const {
  CO_TRY(mf::OutputFileDirectoryParams directory, co_await get_output_directory(from));
  CO_TRY_VOID(co_await table_.set(key_output_directory(to), std::move(directory)));
  CO_TRY(mf::OutputFileNameParams name, co_await get_output_file_name(from));
  CO_TRY_VOID(co_await table_.set(key_output_file_name(to), std::move(name)));
  CO_TRY(mf::InputFileBehaviourParams behaviour, co_await get_input_file_behaviour(from));
  CO_TRY_VOID(co_await table_.set(key_input_file_behaviour(to), behaviour));
  CO_TRY(bool copy_metadata, co_await get_enable_copy_fs_metadata(from));
  CO_TRY_VOID(co_await table_.set(key_enable_copy_fs_metadata(to), copy_metadata));
  co_return Result<void>{};
}

runtime::Task<Result<void>> Storage::rename_reusable_media_presets(std::string id, std::string display_name) const {
  runtime::AsyncMutex::Guard guard = co_await list_lock_->lock();
  // Checked before anything is read: an empty name wins over a missing id.
  const std::string name(utils::trim_unicode_whitespace(display_name));
  // A name of spaces alone is empty after trimming and is refused, while "  Web  " is stored as
  // "Web".
  if (name.empty()) co_return fail("media-presets-rename-empty-name");
  CO_TRY(Items items, co_await get_reusable_items());
  const std::optional<std::size_t> found = find_item(items, id);
  if (!found) co_return fail("media-presets-rename-item-missing");
  items[*found].displayName = name;
  // From now on the name no longer follows the language.
  items[*found].displayNameL10nKey.reset();
  CO_TRY_VOID(co_await set_reusable_items(std::move(items)));
  co_await sync_shared_data();
  co_return Result<void>{};
}

runtime::Task<Result<void>> Storage::delete_reusable_media_presets(std::string id) const {
  runtime::AsyncMutex::Guard guard = co_await list_lock_->lock();
  CO_TRY(Items items, co_await get_reusable_items());
  // Before the id is looked up: the last preset can never go.
  if (items.size() < 2) co_return fail("media-presets-delete-last-item");
  const std::optional<std::size_t> found = find_item(items, id);
  if (!found) co_return fail("media-presets-delete-item-missing");
  const std::size_t position = *found;
  // Only the copy in memory changes here. The stored list keeps the item until the end, which the
  // checks further down rely on.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(position));
  renumber(items);

  // These must match the keys that write_predefined_media_presets and write_default_file_params
  // create. A new key per preset has to be added here too, or it outlives its preset.
  std::vector<std::string> keys;
  for (mf::MediaType type : kMediaTypes) keys.push_back(reusable_media_presets_key(id, type));
  keys.push_back(key_output_directory(id));
  keys.push_back(key_output_file_name(id));
  keys.push_back(key_input_file_behaviour(id));
  keys.push_back(key_enable_copy_fs_metadata(id));
  // If a removal fails, the preset is still listed, and the keys already gone read as defaults
  // again.
  for (const std::string& key : keys) CO_TRY_VOID(co_await table_.remove(key));

  // The stored list still names the deleted id, so its check passes.
  CO_TRY(std::string selected, co_await get_selected_reusable_id());
  // Since the erase, position points at the item that followed. In A, B, C, deleting B leaves
  // position 1 on C, while deleting C leaves position 2 past the end, so index 1, B, is chosen.
  if (selected == id) {
    if (items.empty()) co_return fail("media-presets-delete-next-selected-missing");
    // The item that followed the deleted one, else the one before it.
    const std::size_t next = position < items.size() ? position : items.size() - 1;
    CO_TRY_VOID(co_await set_selected_reusable_id(items[next].id));
  }
  CO_TRY(std::optional<std::string> popover, co_await get_popover_reusable_id());
  if (popover == id) {
    std::optional<std::string> none;
    CO_TRY_VOID(co_await set_popover_reusable_id(std::move(none)));
  }
  // Written after the selection has moved to a surviving item, so the stored list contains the
  // selected id before and after this write.
  CO_TRY_VOID(co_await set_reusable_items(std::move(items)));
  co_await sync_shared_data();
  co_return Result<void>{};
}

// Name, position and selection stay as they are. The list is not rewritten, so its lock is not
// taken, and the shared data holds nothing that changes here.
runtime::Task<Result<void>> Storage::reset_reusable_media_presets(std::string id) const {
  CO_TRY_VOID(co_await ensure_reusable_item_exists(id));
  CO_TRY_VOID(co_await write_predefined_media_presets(id));
  CO_TRY_VOID(co_await write_default_file_params(id));
  co_return Result<void>{};
}

runtime::Task<Result<void>> Storage::reorder_reusable_media_presets(std::vector<std::string> ordered_ids) const {
  runtime::AsyncMutex::Guard guard = co_await list_lock_->lock();
  CO_TRY(Items items, co_await get_reusable_items());
  if (ordered_ids.size() != items.size()) co_return fail("media-presets-reorder-count-mismatch");
  // Of two items with one id, the later one is kept.
  std::map<std::string, StoredReusableMediaPresetsItem> unplaced;
  // Keyed by id so that each item can be taken out once. For stored A, B, C and a request of C, A,
  // A, the second A finds nothing and the call fails with the stored order untouched.
  for (auto& item : items) unplaced.insert_or_assign(item.id, std::move(item));
  Items reordered;
  reordered.reserve(ordered_ids.size());
  for (const std::string& id : ordered_ids) {
    auto node = unplaced.extract(id);
    if (node.empty()) co_return fail("media-presets-reorder-item-missing");
    reordered.push_back(std::move(node.mapped()));
  }
  if (!unplaced.empty()) co_return fail("media-presets-reorder-unhandled-items");
  // The items still carry their old indexes, and the next read sorts by them, so without this the
  // move would be undone.
  renumber(reordered);
  CO_TRY_VOID(co_await set_reusable_items(std::move(reordered)));
  co_await sync_shared_data();
  co_return Result<void>{};
}

// The check comes first because the setter stores whatever id it is given. The shared data does
// not include the selection, so it is not written again.
runtime::Task<Result<void>> Storage::select_reusable_media_presets(std::string id) const {
  CO_TRY_VOID(co_await ensure_reusable_item_exists(id));
  CO_TRY_VOID(co_await set_selected_reusable_id(std::move(id)));
  co_return Result<void>{};
}

}  // namespace quenlo::features::mediapresets::storage
