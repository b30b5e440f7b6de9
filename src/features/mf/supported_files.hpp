#pragma once
// From the paths handed to the queue to the files it can process: dropped
// folders are expanded as the folder-drop settings say, files whose extension
// maps to no media type and paths that do not exist are left out, and each
// file is paired with the settings of the entry that brought it in.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "features/mf/input_file.hpp"
#include "features/mf/source/source.hpp"
#include "features/mf/types/media.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "features/usersettings/fwd.hpp"
#include "features/usersettings/types.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf::supported_files {

using ExtensionMap = std::map<std::string, MediaType>;

// What one scan reads of the user settings, once, at its start.
struct Settings {
  // Lower-case extension to media type; empty when unreadable.
  ExtensionMap extensions;
  bool enable_drop_directories = true;
  usersettings::DropDirectoriesDepth depth = usersettings::drop_directories_depth::Limited{1};
  std::vector<MediaType> drop_media_types{kAllMediaTypes.begin(), kAllMediaTypes.end()};
};

runtime::Task<Settings> read_settings(const usersettings::storage::Storage& store,
                                      const remote_config_manifest::storage::Storage& manifest);

// By the file name's extension, lower-cased with the full Unicode mapping; a
// name without "." is looked up whole. None without a file name or an entry.
std::optional<MediaType> media_type_of(std::string_view path, const ExtensionMap& extensions);

// The supported files among `paths` and in the folders among them, each once,
// in order of first appearance. With a restriction, every file's media type
// must be in it. A path that is not absolute counts as missing: it would
// otherwise resolve against the process's working directory; so does one
// holding NUL, which the system would read as its prefix. Blocks on the file
// system.
Result<std::vector<std::string>> collect_with(const Settings& settings, const std::vector<std::string>& paths,
                                              const std::optional<std::vector<MediaType>>& restriction);

// The same after reading the settings; the walk runs on the blocking pool.
runtime::Task<Result<std::vector<std::string>>> collect(const usersettings::storage::Storage& store,
                                                        const remote_config_manifest::storage::Storage& manifest,
                                                        std::vector<std::string> paths,
                                                        std::optional<std::vector<MediaType>> restriction);

// The input entries by path, the last of equal paths winning, in first-seen
// order of the paths.
std::vector<InputFile> distinct_inputs(const std::vector<InputFile>& inputs);

// Each collected path with the settings of its own entry, else of the entry
// with the longest path it lies under (the later of two equal ones); paths
// with neither, and paths in `excluded`, are left out.
std::vector<InputFile> pair_with_inputs(const std::vector<InputFile>& distinct,
                                        const std::vector<std::string>& collected,
                                        const std::vector<std::string>& excluded);

// Files that running jobs are about to write: not taken up again by watched
// folders and the clipboard monitor.
bool excludes_predicted_outputs(const MediaFileSource& source);

}  // namespace quenlo::features::mf::supported_files
