#include "features/mf/listed_ids.hpp"

#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "runtime/chunks.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::features::mf {
namespace {

// Each name looked up is a few microseconds, thousands of them at a time.
constexpr std::size_t kNamesPerHop = 512;
constexpr std::size_t kHops = 4;

// A directory spelled with ".." leads where the links on its way say; its
// ancestors as spelled are not the ones to watch.
bool plainly_spelled(std::string_view directory) {
  for (std::size_t at = directory.find("/.."); at != std::string_view::npos; at = directory.find("/..", at + 1)) {
    const std::size_t end = at + 3;
    if (end == directory.size() || directory[end] == '/') return false;
  }
  return directory.starts_with('/');
}

}  // namespace

struct ListedIds::Plan {
  // By path: what the last ask found, where it still holds.
  std::vector<file_paths::Entry> entries;
  // The paths to look up again.
  std::vector<std::size_t> unread;
};

ListedIds::ListedIds(std::unique_ptr<platform::DirectoryWatch> watch) : watch_(std::move(watch)) {}

ListedIds::Plan ListedIds::plan(const std::vector<std::string>& paths) {
  Plan out;
  out.entries.resize(paths.size());
  if (!watch_) {
    out.unread.resize(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) out.unread[i] = i;
    return out;
  }
  std::unordered_set<std::string> directories;
  for (const std::string& path : paths) {
    std::string directory = platform::DirectoryWatch::directory_of(path);
    if (plainly_spelled(directory)) directories.insert(std::move(directory));
  }
  // Watched before the names are looked up: a change while they are is
  // heard at the next ask.
  for (const std::string& directory : directories) watch_->watch(directory);
  watch_->keep_only(directories);
  const platform::DirectoryWatch::Changes changes = watch_->take();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const auto known = known_.find(path);
    const bool holds = known != known_.end() && !known->second.link && !changes.may_have_changed(path) &&
                       plainly_spelled(platform::DirectoryWatch::directory_of(path));
    if (holds)
      out.entries[i] = known->second;
    else
      out.unread.push_back(i);
  }
  return out;
}

void ListedIds::keep(const std::vector<std::string>& paths, const std::vector<file_paths::Entry>& entries) {
  std::unordered_map<std::string, file_paths::Entry> next;
  next.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) next.insert_or_assign(paths[i], entries[i]);
  known_ = std::move(next);
}

runtime::Task<Result<std::vector<std::optional<file_paths::FileId>>>> ListedIds::ids(std::shared_ptr<ListedIds> self,
                                                                                      std::vector<std::string> paths) {
  runtime::AsyncMutex::Guard guard = co_await self->asking_.lock();
  struct Work {
    std::vector<std::string> paths;
    Plan plan;
  };
  auto work = std::make_shared<Work>();
  work->paths = std::move(paths);
  auto planning = [self, work] { work->plan = self->plan(work->paths); };
  Result<void> planned = co_await runtime::spawn_blocking(std::move(planning));
  if (!planned) {
    // The watch's news may be taken and lost: nothing known holds.
    self->known_.clear();
    co_return fail(std::move(planned).error());
  }
  std::function<void(std::size_t, std::size_t)> look = [work](std::size_t begin, std::size_t end) {
    std::vector<std::string_view> names;
    names.reserve(end - begin);
    for (std::size_t k = begin; k < end; ++k) names.push_back(work->paths[work->plan.unread[k]]);
    std::vector<file_paths::Entry> found = file_paths::file_entries(names);
    for (std::size_t k = begin; k < end; ++k) work->plan.entries[work->plan.unread[k]] = found[k - begin];
  };
  const std::size_t unread = work->plan.unread.size();
  Result<void> looked = co_await runtime::run_blocking_chunks(unread, kNamesPerHop, kHops, std::move(look));
  if (!looked) {
    self->known_.clear();
    co_return fail(std::move(looked).error());
  }
  self->lookups_ += unread;
  std::vector<std::optional<file_paths::FileId>> out;
  out.reserve(work->paths.size());
  for (const file_paths::Entry& entry : work->plan.entries) out.push_back(entry.id);
  self->keep(work->paths, work->plan.entries);
  co_return out;
}

}  // namespace quenlo::features::mf
