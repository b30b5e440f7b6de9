#pragma once
// The media presets store: the user's ordered, named reusable presets, each
// with one presets object per media type (kept complete with respect to the
// predefined presets) and the four file parameters; the selected preset and
// the popover's. Everything lives in one key-value table and is read afresh
// on every call. Also the store's start-up, its reactions to configuration
// changes and the state the web UI reads.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "corvane/config_change/mediator.hpp"
#include "error/error.hpp"
#include "features/l10n/fwd.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/types/media.hpp"
#include "features/predefinedpresets/fwd.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "features/shareddata/fwd.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mediapresets::storage {

inline constexpr std::string_view kItemsKey = "media_presets_reusable_items";
inline constexpr std::string_view kSelectedIdKey = "media_presets_selected_reusable_id";
inline constexpr std::string_view kPopoverIdKey = "media_presets_popover_reusable_id";
inline constexpr std::string_view kInitialDisplayNameId = "media_presets_initial_reusable_display_name";
inline constexpr std::string_view kReusableChangedEvent = "media-presets-reusable-changed";
inline constexpr std::string_view kNewDisplayNameId = "media_presets_new_reusable_display_name";

inline constexpr std::array<mf::MediaType, 4> kMediaTypes{mf::MediaType::Video, mf::MediaType::Image,
                                                          mf::MediaType::Gif, mf::MediaType::Pdf};

// One element of the stored list.
struct StoredReusableMediaPresetsItem {
  std::string id;
  std::string displayName;                        // NOLINT(readability-identifier-naming): its JSON name
  std::optional<std::string> displayNameL10nKey;  // NOLINT(readability-identifier-naming)
  std::uint32_t orderIndex = 0;                   // NOLINT(readability-identifier-naming)
  bool operator==(const StoredReusableMediaPresetsItem&) const = default;
};
template <class = void>
auto describe(codec::of<StoredReusableMediaPresetsItem>) {
  using I = StoredReusableMediaPresetsItem;
  return codec::record("StoredReusableMediaPresetsItem", codec::field("id", &I::id),
                       codec::field("displayName", &I::displayName),
                       codec::field("displayNameL10nKey", &I::displayNameL10nKey),
                       codec::field("orderIndex", &I::orderIndex));
}

// What the web UI knows of one item.
struct ReusableMediaPresetsItem {
  std::string id;
  std::string displayName;      // NOLINT(readability-identifier-naming)
  std::uint32_t orderIndex = 0;  // NOLINT(readability-identifier-naming)
  bool operator==(const ReusableMediaPresetsItem&) const = default;
};
template <class = void>
auto describe(codec::of<ReusableMediaPresetsItem>) {
  using I = ReusableMediaPresetsItem;
  return codec::record("ReusableMediaPresetsItem", codec::field("id", &I::id),
                       codec::field("displayName", &I::displayName), codec::field("orderIndex", &I::orderIndex));
}

struct ReusableMediaPresetsState {
  std::vector<ReusableMediaPresetsItem> items;
  std::string selectedId;  // NOLINT(readability-identifier-naming)
  bool operator==(const ReusableMediaPresetsState&) const = default;
};
template <class = void>
auto describe(codec::of<ReusableMediaPresetsState>) {
  using S = ReusableMediaPresetsState;
  return codec::record("ReusableMediaPresetsState", codec::field("items", &S::items),
                       codec::field("selectedId", &S::selectedId));
}

// Stable sort by orderIndex, then displayName, then id (bytewise).
void sort_items(std::vector<StoredReusableMediaPresetsItem>& items);

// "preset_" and ten random letters or digits.
std::string new_reusable_id();

// The media type's word in keys: "Video", "Image", "Gif", "Pdf".
std::string_view media_type_key_word(mf::MediaType type);

std::string key_output_directory(std::string_view id);
std::string key_output_file_name(std::string_view id);
std::string key_input_file_behaviour(std::string_view id);
std::string key_enable_copy_fs_metadata(std::string_view id);

// Adds to `presets` each top-level member of `predefined` that it lacks;
// whether any was added. Both must be objects
// ("media-presets-normalize-presets-not-object", "...-predefined-not-object").
Result<bool> add_missing_members(nlohmann::json& presets, const nlohmann::json& predefined);

using Items = std::vector<StoredReusableMediaPresetsItem>;

// A new item with a new id, named by the message id in the current language
// (and following it until renamed).
StoredReusableMediaPresetsItem new_reusable_item(const l10n::Localiser& localiser, std::string_view message_id,
                                                 std::uint32_t order_index);
// Sets each item's orderIndex to its position.
void renumber(Items& items);

// A cheap handle: copies share the table, the predefined presets store and
// the subscription flag.
class Storage {
 public:
  // Over the table `table_name`; a refused name fails under "media-presets-store-init".
  static Result<Storage> create(shell::App& app, const service::kv_store::KvDatabase& db,
                                std::string_view table_name, std::string default_pattern,
                                predefinedpresets::storage::Storage predefined,
                                std::shared_ptr<shareddata::Writer> writer,
                                remote_config_manifest::storage::Storage manifest);
  static std::shared_ptr<Storage> managed(const shell::App& app);

  static std::string reusable_media_presets_key(std::string_view id, mf::MediaType type);

  // ---- list and ids
  runtime::Task<Result<Items>> get_reusable_items() const;
  runtime::Task<Result<void>> set_reusable_items(Items items) const;
  runtime::Task<Result<bool>> has_reusable_item(std::string id) const;
  runtime::Task<Result<void>> ensure_reusable_item_exists(std::string id) const;
  runtime::Task<Result<std::string>> get_selected_reusable_id() const;
  runtime::Task<Result<void>> set_selected_reusable_id(std::string id) const;
  runtime::Task<Result<std::optional<std::string>>> get_popover_reusable_id() const;
  runtime::Task<Result<void>> set_popover_reusable_id(std::optional<std::string> id) const;

  // ---- presets
  runtime::Task<Result<nlohmann::json>> get_reusable_media_presets(std::string id, mf::MediaType type) const;
  runtime::Task<Result<nlohmann::json>> get_reusable_media_presets_unchecked(std::string id,
                                                                            mf::MediaType type) const;
  runtime::Task<Result<void>> set_reusable_media_presets(std::string id, mf::MediaType type,
                                                         nlohmann::json presets) const;
  runtime::Task<Result<nlohmann::json>> get_selected_media_presets(mf::MediaType type) const;
  runtime::Task<Result<nlohmann::json>> normalize_with_predefined(nlohmann::json presets, mf::MediaType type) const;
  runtime::Task<Result<bool>> normalize_all_reusable_media_presets() const;

  // ---- file parameters
  runtime::Task<Result<mf::OutputFileDirectoryParams>> get_output_directory(std::string id) const;
  runtime::Task<Result<mf::OutputFileNameParams>> get_output_file_name(std::string id) const;
  runtime::Task<Result<mf::InputFileBehaviourParams>> get_input_file_behaviour(std::string id) const;
  runtime::Task<Result<bool>> get_enable_copy_fs_metadata(std::string id) const;
  runtime::Task<Result<mf::CurrentFileParams>> get_file_params(std::string id) const;
  runtime::Task<Result<mf::CurrentFileParams>> get_selected_file_params() const;

  // ---- settings for one file: (presets, file parameters)
  using Settings = std::pair<nlohmann::json, mf::CurrentFileParams>;
  runtime::Task<Result<Settings>> get_selected_reusable_settings(mf::MediaType type) const;
  runtime::Task<Result<Settings>> get_popover_reusable_settings(mf::MediaType type) const;

  // ---- changes of the list and of the choice of presets; each stops at the
  // first failing step and undoes nothing. Those that rewrite the list hold
  // the list lock throughout.
  // A new preset in front of all others, selected.
  runtime::Task<Result<ReusableMediaPresetsItem>> create_reusable_media_presets(const l10n::Localiser& localiser) const;
  // A copy of the source's presets and file parameters right after it, selected.
  runtime::Task<Result<ReusableMediaPresetsItem>> duplicate_reusable_media_presets(
      std::string source_id, const l10n::Localiser& localiser) const;
  runtime::Task<Result<void>> rename_reusable_media_presets(std::string id, std::string display_name) const;
  runtime::Task<Result<void>> delete_reusable_media_presets(std::string id) const;
  runtime::Task<Result<void>> reset_reusable_media_presets(std::string id) const;
  runtime::Task<Result<void>> reorder_reusable_media_presets(std::vector<std::string> ordered_ids) const;
  runtime::Task<Result<void>> select_reusable_media_presets(std::string id) const;
  // The predefined presets of every media type, written unchanged.
  runtime::Task<Result<void>> write_predefined_media_presets(std::string id) const;
  // The four file parameters' defaults, written explicitly.
  runtime::Task<Result<void>> write_default_file_params(std::string id) const;

  // ---- start-up and changes
  // Creates or repairs the list and the selected id, subscribes once to
  // configuration changes, renormalises, relocalises default names and
  // rewrites the shared data document.
  runtime::Task<Result<void>> init() const;
  // Acts on kinds 2, 3 and 5 until the channel closes.
  static runtime::Task<void> watch_config_changes(Storage store, runtime::Receiver<corvane::config_change::ChangeKind> rx);
  // Whether a default display name changed.
  runtime::Task<Result<bool>> localise_default_display_names(const l10n::Localiser& localiser) const;
  runtime::Task<Result<ReusableMediaPresetsState>> get_reusable_media_presets_state(
      const l10n::Localiser& localiser) const;
  // Emits "media-presets-reusable-changed" with the payload null.
  static void emit_reusable_changed(shell::App& app);
  // Builds the shared data document and hands it to the writer; failures are
  // reported as "shared-data-sync-presets-data-error", never returned.
  runtime::Task<void> sync_shared_data() const;
  // The document text (what sync_shared_data writes), or the failure.
  runtime::Task<Result<std::string>> build_shared_data() const;

  const service::kv_store::KvStore& table() const { return table_; }
  const std::string& default_pattern() const { return *default_pattern_; }

 private:
  Storage(shell::App& app, service::kv_store::KvStore table, std::string default_pattern,
          predefinedpresets::storage::Storage predefined, std::shared_ptr<shareddata::Writer> writer,
          remote_config_manifest::storage::Storage manifest);

  // One presets object read, normalised and compared: whether it changed.
  runtime::Task<Result<std::pair<nlohmann::json, bool>>> read_normalised(std::string id, mf::MediaType type) const;
  // The four file parameters of `from` (stored or default) written for `to`.
  runtime::Task<Result<void>> copy_file_params(std::string from, std::string to) const;
  runtime::Task<Result<void>> react_to_change(corvane::config_change::ChangeKind kind) const;

  shell::App* app_;
  service::kv_store::KvStore table_;
  std::shared_ptr<const std::string> default_pattern_;
  std::shared_ptr<const predefinedpresets::storage::Storage> predefined_;
  std::shared_ptr<shareddata::Writer> writer_;
  std::shared_ptr<const remote_config_manifest::storage::Storage> manifest_;
  std::shared_ptr<std::atomic<bool>> subscribed_;
  // Held across each read-change-write of the list, so that overlapping
  // changes cannot lose one another.
  std::shared_ptr<runtime::AsyncMutex> list_lock_;
};

}  // namespace quenlo::features::mediapresets::storage
