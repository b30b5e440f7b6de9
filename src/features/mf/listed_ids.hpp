#pragma once
// Where the listed files lead now, for telling a file added again under
// another path. Kept between asks and brought up to date from what changed:
// the paths the list took or let go since the last ask, and the entries the
// watch on their directories heard change. A name is looked up again only
// then, when its directory cannot be trusted (see
// platform/directory_watch.hpp), or when it is a link: adding one file to a
// list of thousands costs what changed, not the list.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "platform/directory_watch.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf {

class ListedIds {
 public:
  // What the list did since it was last asked.
  struct ListChanges {
    // Each path taken or let go, and whether it is listed now.
    std::vector<std::pair<std::string, bool>> paths;
    // `paths` is the whole list (all listed), not what changed.
    bool whole = false;
  };
  // Called under the ask, on a blocking thread; `whole` asks for the whole
  // list whatever changed.
  using ListSource = std::function<ListChanges(bool whole)>;

  // Without a watch every name is looked up at each ask.
  explicit ListedIds(std::unique_ptr<platform::DirectoryWatch> watch);

  // The listed paths that lead to each of `wanted` now, links followed.
  static runtime::Task<Result<std::vector<std::vector<std::string>>>> matches(std::shared_ptr<ListedIds> self,
                                                                             ListSource source,
                                                                             std::vector<file_paths::FileId> wanted);
  // Names looked up so far.
  std::size_t lookups() const { return lookups_.load(); }

 private:
  using Key = std::pair<dev_t, ino_t>;
  // The paths to look up now, after the list's and the watch's changes.
  std::vector<std::string> plan(const ListSource& source);
  void forget(const std::string& path);
  void unkey(const std::string& path, const file_paths::Entry& entry);
  void take(const std::string& path, std::unordered_set<std::string>& unread, bool& directories_changed);
  void keep(const std::string& path, const file_paths::Entry& entry);
  void clear();

  // One ask at a time: two would each take half the news.
  runtime::AsyncMutex asking_;
  std::unique_ptr<platform::DirectoryWatch> watch_;
  std::unordered_map<std::string, file_paths::Entry> known_;
  std::map<Key, std::set<std::string>> by_key_;
  std::unordered_map<std::string, std::unordered_set<std::string>> by_directory_;
  // Looked up at every ask.
  std::unordered_set<std::string> links_;
  // Nothing known can be trusted: the next ask starts from the whole list.
  bool lost_ = true;
  std::atomic<std::size_t> lookups_{0};
};

}  // namespace quenlo::features::mf
