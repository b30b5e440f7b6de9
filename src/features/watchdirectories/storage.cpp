/*
 * Turns one directory's settings into rows of a key-value table and back. A getter reads the
 * selected preset's value as the baseline, then the directory's row, and answers with the row or,
 * without one, the baseline; the presets of a media type are merged instead. A setter reads the
 * same baseline, compares, and lets write_or_delete store the value or remove the row. The key
 * functions name a row by directory and suffix, and reset finds the rows again by those same two
 * parts. On a new database init_table has to run before the first read or write.
 */
#include "features/watchdirectories/storage.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "codec/base64.hpp"
#include "shell/app.hpp"
#include "utils/json_equal.hpp"
#include "utils/json_merge.hpp"

namespace quenlo::features::watchdirectories::storage {
namespace {

using service::kv_store::KvStore;

// This text and the suffixes below are part of the stored keys: changing one leaves the rows
// already written under it out of reach of both reads and reset.
constexpr std::string_view kPrefix = "watch_directories_directory_settings_";
constexpr std::string_view kOutputDirectory = "output_directory";
constexpr std::string_view kOutputFileName = "output_file_name";
constexpr std::string_view kInputFileBehaviour = "input_file_behaviour";
constexpr std::string_view kEnableCopyFsMetadata = "enable_copy_fs_metadata";
// The suffixes reset accepts. A new per-directory key must be added here too, or its row outlives
// a reset. The four media entries must spell what media_presets_key builds from media_type_name.
constexpr std::array<std::string_view, 8> kSuffixes{
    "media_presets_video", "media_presets_image", "media_presets_gif", "media_presets_pdf",
    kOutputDirectory,      kOutputFileName,       kInputFileBehaviour, kEnableCopyFsMetadata};

std::string key(std::string_view directory, std::string_view suffix) {
  std::string out = directory_key_prefix(directory);
  out += suffix;
  return out;
}

// A stored value that does not read, or a failed query: "watch-directories-get-directory-json".
template <class T>
runtime::Task<Result<std::optional<T>>> read_directory_json(KvStore table, std::string key) {
  // A missing row is an empty optional and not an error, which is what lets the callers fall back
  // to the baseline.
  CO_TRY_CTX(std::optional<T> stored, co_await table.get<T>(std::move(key)), "watch-directories-get-directory-json");
  co_return stored;
}

// Keeps the rule that a row stands only for a value that differed from the preset when it was
// written. The parameters are taken by value because the coroutine frame then owns them; a
// reference to a caller's temporary key could dangle once the coroutine suspends.
template <class T>
runtime::Task<Result<void>> write_or_delete(KvStore table, std::string key, T value, bool as_baseline) {
  if (as_baseline) {
    CO_TRY_VOID_CTX(co_await table.remove(std::move(key)), "watch-directories-delete-directory-value");
  } else {
    CO_TRY_VOID_CTX(co_await table.set(std::move(key), std::move(value)), "watch-directories-set-directory-value");
  }
  co_return Result<void>{};
}

// The members of `next` that the baseline lacks or holds with another value.
Result<nlohmann::json> presets_difference(const nlohmann::json& baseline, const nlohmann::json& next) {
  constexpr std::string_view kContext = "watch-directories-set-presets-diff";
  // Without these two checks a baseline that is no object would match no name, so every member
  // would count as changed, and an array as `next` would yield members named by index.
  if (!baseline.is_object())
    return fail(Error::msg("watch-directories-media-presets-baseline-not-object").context(std::string(kContext)));
  if (!next.is_object())
    return fail(Error::msg("watch-directories-media-presets-next-not-object").context(std::string(kContext)));
  // With baseline {"a":1,"b":2} and next {"a":1,"b":3} the result is {"b":3}. A member that only
  // the baseline holds leaves no trace here, so leaving a member out of `next` does not record its
  // removal.
  nlohmann::json difference = nlohmann::json::object();
  for (const auto& [name, value] : next.items()) {
    const auto it = baseline.find(name);
    if (it == baseline.end() || !utils::json::same_json(*it, value)) difference[name] = value;
  }
  return difference;
}

}  // namespace

// For "/a" this gives "watch_directories_directory_settings_L2E_". The closing "_" is itself a
// base64url character, so one directory's prefix can also begin another's keys; a search by prefix
// alone is not enough.
std::string directory_key_prefix(std::string_view directory) {
  std::string out(kPrefix);
  out += codec::base64url_encode(directory);
  out += '_';
  return out;
}

// The suffix is spelled here a second time, apart from kSuffixes; the two have to stay equal for
// reset to find the row.
std::string media_presets_key(std::string_view directory, mf::MediaType type) {
  std::string suffix = "media_presets_";
  suffix += mf::media_type_name(type);
  return key(directory, suffix);
}
std::string output_directory_key(std::string_view directory) { return key(directory, kOutputDirectory); }
std::string output_file_name_key(std::string_view directory) { return key(directory, kOutputFileName); }
std::string input_file_behaviour_key(std::string_view directory) { return key(directory, kInputFileBehaviour); }
std::string enable_copy_fs_metadata_key(std::string_view directory) { return key(directory, kEnableCopyFsMetadata); }

Storage::Storage(KvStore table, mediapresets::storage::Storage presets)
    : table_(std::move(table)), presets_(std::move(presets)) {}

// The constructor is private, so a Storage starts here. The table name is checked now, while the
// table itself is left to init_table.
Result<Storage> Storage::create(const service::kv_store::KvDatabase& db, std::string_view table_name,
                                mediapresets::storage::Storage presets) {
  KvStore table = TRY_CTX(db.table(table_name), "store-init-watch-directories-settings");
  return Storage(std::move(table), std::move(presets));
}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

// Like the other member coroutines, this one reaches the table through `this`, which the coroutine
// frame does not copy: the Storage must outlive the task.
runtime::Task<Result<void>> Storage::init_table() const {
  CO_TRY_VOID_CTX(co_await table_.init_table(), "watch-directories-settings-store-init-table");
  co_return Result<void>{};
}

// ---------------------------------------------------------------- reads

runtime::Task<Result<nlohmann::json>> Storage::get_media_presets(std::string directory, mf::MediaType type) const {
  // Read on each call and never cached, so that a newly selected preset takes effect at the next
  // read. A failure here ends the call before the directory's row is looked up.
  CO_TRY(nlohmann::json baseline, co_await presets_.get_selected_media_presets(type));
  CO_TRY(std::optional<nlohmann::json> stored,
         co_await read_directory_json<nlohmann::json>(table_, media_presets_key(directory, type)));
  if (!stored) co_return baseline;
  // The row holds only the members that differed when it was written, so it has to be laid over
  // the baseline and cannot be returned alone.
  co_return utils::json::merge_override(baseline, *stored);
}

runtime::Task<Result<mf::CurrentFileParams>> Storage::get_baseline_file_params() const {
  // The setters depend on this check as much as the getters: they dereference the member they
  // compare with, without testing it again.
  CO_TRY_CTX(mf::CurrentFileParams params, co_await presets_.get_selected_file_params(),
             "watch-directories-get-baseline-file-params");
  // The presets store answers all four; the getters below rely on it.
  if (!params.outputDirectory || !params.outputFileName || !params.inputFileBehaviour ||
      !params.enableCopyFsMetadata)
    co_return fail(Error::msg("selected-file-params-incomplete").context("watch-directories-get-baseline-file-params"));
  co_return params;
}

runtime::Task<Result<mf::OutputFileDirectoryParams>> Storage::get_output_directory(std::string directory) const {
  CO_TRY(mf::CurrentFileParams baseline, co_await get_baseline_file_params());
  CO_TRY_CTX(std::optional<mf::OutputFileDirectoryParams> stored,
             co_await read_directory_json<mf::OutputFileDirectoryParams>(table_, output_directory_key(directory)),
             "watch-directories-get-output-directory");
  // The stored value replaces the baseline as a whole; unlike media presets, the two are not
  // merged member by member. The baseline is loaded even when a row exists, so a preset that fails
  // to load fails this read too.
  co_return stored ? std::move(*stored) : std::move(*baseline.outputDirectory);
}

runtime::Task<Result<mf::OutputFileNameParams>> Storage::get_output_file_name(std::string directory) const {
  CO_TRY(mf::CurrentFileParams baseline, co_await get_baseline_file_params());
  CO_TRY_CTX(std::optional<mf::OutputFileNameParams> stored,
             co_await read_directory_json<mf::OutputFileNameParams>(table_, output_file_name_key(directory)),
             "watch-directories-get-output-file-name");
  co_return stored ? std::move(*stored) : std::move(*baseline.outputFileName);
}

runtime::Task<Result<mf::InputFileBehaviourParams>> Storage::get_input_file_behaviour(std::string directory) const {
  CO_TRY(mf::CurrentFileParams baseline, co_await get_baseline_file_params());
  CO_TRY_CTX(std::optional<mf::InputFileBehaviourParams> stored,
             co_await read_directory_json<mf::InputFileBehaviourParams>(table_, input_file_behaviour_key(directory)),
             "watch-directories-get-input-file-behaviour");
  co_return stored ? *stored : *baseline.inputFileBehaviour;
}

runtime::Task<Result<bool>> Storage::get_enable_copy_fs_metadata(std::string directory) const {
  CO_TRY(mf::CurrentFileParams baseline, co_await get_baseline_file_params());
  // Reads the table directly and not through read_directory_json, so a failure carries this one
  // context where the other three getters add theirs to "watch-directories-get-directory-json".
  CO_TRY_CTX(std::optional<bool> stored, co_await table_.get<bool>(enable_copy_fs_metadata_key(directory)),
             "watch-directories-get-enable-copy-fs-metadata");
  co_return stored ? *stored : *baseline.enableCopyFsMetadata;
}

runtime::Task<Result<mf::CurrentFileParams>> Storage::get_file_params(std::string directory) const {
  // The four getters run one after another and each reads the baseline for itself, so the result
  // is not a single snapshot of the table. `directory` is copied into each call because the next
  // one still needs it; the first failure ends the whole read.
  mf::CurrentFileParams params;
  CO_TRY(mf::OutputFileDirectoryParams output_directory, co_await get_output_directory(directory));
  params.outputDirectory = std::move(output_directory);
  CO_TRY(mf::OutputFileNameParams output_file_name, co_await get_output_file_name(directory));
  params.outputFileName = std::move(output_file_name);
  CO_TRY(mf::InputFileBehaviourParams input_file_behaviour, co_await get_input_file_behaviour(directory));
  params.inputFileBehaviour = input_file_behaviour;
  CO_TRY(bool enable_copy_fs_metadata, co_await get_enable_copy_fs_metadata(directory));
  params.enableCopyFsMetadata = enable_copy_fs_metadata;
  co_return params;
}

runtime::Task<Result<bool>> Storage::has_directory_settings(std::string directory,
                                                            std::optional<mf::MediaType> type) const {
  CO_TRY(mf::CurrentFileParams baseline, co_await get_baseline_file_params());
  // Compares effective values, not the presence of rows. If a directory stored a file name X and
  // the selected preset is later changed to X as well, the row is still there but no longer counts
  // as a difference.
  CO_TRY(mf::CurrentFileParams own, co_await get_file_params(directory));
  // Both hold all four members, so member-wise equality is the whole check.
  if (own != baseline) co_return true;
  std::vector<mf::MediaType> types;
  if (type)
    types.push_back(*type);
  else
    types.assign(mf::kAllMediaTypes.begin(), mf::kAllMediaTypes.end());
  for (const mf::MediaType each : types) {
    // Reached only when the file parameters agree. The first media type that differs answers, so
    // the presets after it are not read.
    CO_TRY(nlohmann::json baseline_presets, co_await presets_.get_selected_media_presets(each));
    CO_TRY(nlohmann::json effective, co_await get_media_presets(directory, each));
    if (!utils::json::same_json(baseline_presets, effective)) co_return true;
  }
  co_return false;
}

// ---------------------------------------------------------------- writes

runtime::Task<Result<void>> Storage::set_media_presets(std::string directory, mf::MediaType type,
                                                       nlohmann::json presets) const {
  CO_TRY(nlohmann::json baseline, co_await presets_.get_selected_media_presets(type));
  CO_TRY(nlohmann::json difference, presets_difference(baseline, presets));
  // Taken before the call, because `difference` is moved from in the argument list and the order
  // in which arguments are evaluated is not fixed. An empty difference means nothing departs from
  // the preset, so the row is removed.
  const bool empty = difference.empty();
  co_return co_await write_or_delete(table_, media_presets_key(directory, type), std::move(difference), empty);
}

runtime::Task<Result<void>> Storage::set_output_directory(std::string directory,
                                                          mf::OutputFileDirectoryParams params) const {
  CO_TRY(mf::CurrentFileParams baseline, co_await get_baseline_file_params());
  // The comparison must come before `params` is moved into the call below. The baseline is the
  // preset selected now, so setting a value back to the preset's removes the row and the directory
  // follows the preset again.
  const bool same = params == *baseline.outputDirectory;
  co_return co_await write_or_delete(table_, output_directory_key(directory), std::move(params), same);
}

runtime::Task<Result<void>> Storage::set_output_file_name(std::string directory,
                                                          mf::OutputFileNameParams params) const {
  CO_TRY(mf::CurrentFileParams baseline, co_await get_baseline_file_params());
  const bool same = params == *baseline.outputFileName;
  co_return co_await write_or_delete(table_, output_file_name_key(directory), std::move(params), same);
}

runtime::Task<Result<void>> Storage::set_input_file_behaviour(std::string directory,
                                                              mf::InputFileBehaviourParams params) const {
  CO_TRY(mf::CurrentFileParams baseline, co_await get_baseline_file_params());
  const bool same = params == *baseline.inputFileBehaviour;
  co_return co_await write_or_delete(table_, input_file_behaviour_key(directory), params, same);
}

runtime::Task<Result<void>> Storage::set_enable_copy_fs_metadata(std::string directory, bool enabled) const {
  CO_TRY(mf::CurrentFileParams baseline, co_await get_baseline_file_params());
  const bool same = enabled == *baseline.enableCopyFsMetadata;
  co_return co_await write_or_delete(table_, enable_copy_fs_metadata_key(directory), enabled, same);
}

runtime::Task<Result<void>> Storage::reset(std::string directory) const {
  const std::string prefix = directory_key_prefix(directory);
  // Every row first: an unreadable one stops the reset before any delete.
  CO_TRY(auto entries, co_await table_.entries<nlohmann::json>());
  // Keys are gathered first and deleted after the loop, so the scan is complete before the table
  // changes.
  std::vector<std::string> keys;
  for (auto& entry : entries) {
    const std::string_view name = entry.first;
    if (!name.starts_with(prefix)) continue;
    // For "/a" the prefix ends in "L2E_", while "/a?x" encodes to "L2E_eA". Its output directory
    // key passes the prefix test but leaves "eA_output_directory", which is no known suffix, so it
    // is kept.
    const std::string_view suffix = name.substr(prefix.size());
    // Exactly one suffix: "/a"'s prefix also begins the keys of "/a?x".
    if (std::ranges::find(kSuffixes, suffix) != kSuffixes.end()) keys.push_back(std::move(entry.first));
  }
  // One delete at a time, with no transaction around them here.
  for (std::string& each : keys) CO_TRY_VOID(co_await table_.remove(std::move(each)));
  co_return Result<void>{};
}

// ---------------------------------------------------------------- the runtime's record

runtime::Task<Result<nlohmann::json>> Storage::get_handed_over() const {
  CO_TRY_CTX(std::optional<nlohmann::json> stored, co_await table_.get<nlohmann::json>(std::string(kHandedOverKey)),
             "watch-directories-get-handed-over");
  // A default-constructed json is null, which the caller can tell apart from a stored empty list.
  co_return stored ? std::move(*stored) : nlohmann::json();
}

runtime::Task<Result<void>> Storage::set_handed_over(nlohmann::json files) const {
  // Writes the whole record in place of the old one; there is no baseline to compare with, so an
  // empty list is stored and not deleted.
  CO_TRY_VOID_CTX(co_await table_.set(std::string(kHandedOverKey), std::move(files)),
                  "watch-directories-set-handed-over");
  co_return Result<void>{};
}

}  // namespace quenlo::features::watchdirectories::storage
