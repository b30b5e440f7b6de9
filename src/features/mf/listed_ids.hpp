#pragma once
// Where the listed files lead now, for telling a file added again under
// another path. A listed name is looked up again only when the watch on its
// directory heard its entry change, when the directory cannot be trusted
// (see platform/directory_watch.hpp), or when the name is a link: adding one
// file to a list of thousands then looks up what changed, not every name.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error/error.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "platform/directory_watch.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf {

class ListedIds {
 public:
  // Without a watch every name is looked up at each ask.
  explicit ListedIds(std::unique_ptr<platform::DirectoryWatch> watch);

  // The file each path leads to now, links followed, in the paths' order.
  // What is kept is what these paths found: asks for other lists forget it.
  static runtime::Task<Result<std::vector<std::optional<file_paths::FileId>>>> ids(std::shared_ptr<ListedIds> self,
                                                                                    std::vector<std::string> paths);
  // Names looked up so far.
  std::size_t lookups() const { return lookups_.load(); }

 private:
  struct Plan;
  Plan plan(const std::vector<std::string>& paths);
  void keep(const std::vector<std::string>& paths, const std::vector<file_paths::Entry>& entries);

  // One ask at a time: two would each take half the watch's news.
  runtime::AsyncMutex asking_;
  std::unique_ptr<platform::DirectoryWatch> watch_;
  std::unordered_map<std::string, file_paths::Entry> known_;
  std::atomic<std::size_t> lookups_{0};
};

}  // namespace quenlo::features::mf
