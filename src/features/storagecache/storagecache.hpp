#pragma once
// The working directories other parts keep under the application cache
// directory: how many bytes they hold and emptying them. Nothing is kept:
// every call works it out again from the file system.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "features/mf/fwd.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::storagecache {

// In the order both operations visit them.
inline constexpr std::array<std::string_view, 7> CACHE_DIRECTORY_NAMES{
    "previews-media",
    "thumbnails-video-trimmer",
    "thumbnails-gif-player",
    "temporary-jsext",
    "intermediate-output",
    "macos-temporary-items-screencaptureui",
    "macos-temporary-items-pasted"};

// The seven absolute paths, in list order; the first that fails to resolve
// is the error.
Result<std::vector<std::string>> cache_directories();

// Bytes held by one tree, walked without recursion and without following
// links (a link counts its own size); a missing root counts 0.
Result<std::uint64_t> calculate_dir_size(const std::string& root);

// The sum over the seven directories.
runtime::Task<Result<std::uint64_t>> get_total_size_bytes();

// Removes one entry of a cache directory: a directory with everything below
// it, anything else (a link too) by itself. The clean's default is the real
// removal; tests put a failing one in its place.
using Remove = std::function<Result<void>(const std::string& path, bool directory)>;
Result<void> remove_entry(const std::string& path, bool directory);

// Clears the handler's idle files (refused while a job is busy), then
// creates and empties each directory in order, and answers the total after.
// The first failure stops it; what was emptied stays empty.
runtime::Task<Result<std::uint64_t>> clean(std::shared_ptr<mf::Handler> handler, Remove remove = remove_entry);

namespace commands {
runtime::Task<Result<std::uint64_t>> get_total_size_bytes();
runtime::Task<Result<std::uint64_t>> clean(std::shared_ptr<mf::Handler> handler);
}  // namespace commands

}  // namespace quenlo::features::storagecache
