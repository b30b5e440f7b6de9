/*
 * Answers which listed paths lead to given files, identified by device and inode, while looking up
 * again just the names that may have changed. An ask in matches() holds one lock throughout:
 * plan() merges list changes with the directory watch's news into a set of paths to read, blocking
 * chunks look them up, and keep() files the results before the ids are searched. The four indexes
 * describe the same paths and must change together. A failed ask sets lost_, which makes the next
 * one start from the whole list.
 */
#include "features/mf/listed_ids.hpp"

#include <string_view>

#include "runtime/chunks.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::features::mf {
namespace {

// Each name looked up is a few microseconds, thousands of them at a time.
constexpr std::size_t kNamesPerHop = 512;
constexpr std::size_t kHops = 4;

}  // namespace

ListedIds::ListedIds(std::unique_ptr<platform::DirectoryWatch> watch) : watch_(std::move(watch)) {}

void ListedIds::clear() {
  known_.clear();
  by_key_.clear();
  by_directory_.clear();
  links_.clear();
}

// Must get the entry as it was filed, before it is overwritten or erased. Hard links share a key:
// with a.mp4 and b.mp4 under one inode, removing a.mp4 leaves b.mp4 findable, and the key goes
// with its last path.
void ListedIds::unkey(const std::string& path, const file_paths::Entry& entry) {
  if (!entry.id) return;
  const auto at = by_key_.find(Key{entry.id->device, entry.id->inode});
  if (at == by_key_.end()) return;
  at->second.erase(path);
  if (at->second.empty()) by_key_.erase(at);
}

void ListedIds::forget(const std::string& path) {
  const auto known = known_.find(path);
  if (known == known_.end()) return;
  unkey(path, known->second);
  if (const auto at = by_directory_.find(std::string(platform::DirectoryWatch::directory_of(path)));
      at != by_directory_.end()) {
    at->second.erase(path);
    // Its watch stays until the next ask lets the directories go.
    if (at->second.empty()) by_directory_.erase(at);
  }
  links_.erase(path);
  // Erased last, because unkey() above needs the stored id to find the path's key.
  known_.erase(known);
}

void ListedIds::take(const std::string& path, std::unordered_set<std::string>& unread, bool& directories_changed) {
  // A path listed again keeps its old entry, still filed under the old id, until keep() replaces
  // it after the lookup.
  known_.try_emplace(path);
  // Without a watch the whole list is read at every ask anyway.
  if (watch_) {
    // A directory the watch cannot trust is told as changed at every ask.
    auto [at, added] = by_directory_.try_emplace(std::string(platform::DirectoryWatch::directory_of(path)));
    at->second.insert(path);
    // Watched before the name is looked up: a change after is heard next ask.
    if (added) {
      watch_->watch(at->first);
      directories_changed = true;
    }
  }
  unread.insert(path);
}

void ListedIds::keep(const std::string& path, const file_paths::Entry& entry) {
  const auto known = known_.find(path);
  if (known == known_.end()) return;
  // The old id is unfiled while known_ still holds it, so a file replaced at the same path moves
  // from one key to the other. A name found without an id stays known but matches nothing.
  unkey(path, known->second);
  known->second = entry;
  if (entry.id) by_key_[Key{entry.id->device, entry.id->inode}].insert(path);
  if (entry.link)
    links_.insert(path);
  else
    links_.erase(path);
}

std::vector<std::string> ListedIds::plan(const ListSource& source) {
  std::unordered_set<std::string> unread;
  bool directories_changed = false;
  // Without a watch nothing known holds: the whole list, every time.
  ListChanges changes = source(lost_ || !watch_);
  if (changes.whole) {
    // Old entries go first, so paths missing from the whole list do not linger; the loop below
    // then takes the listed ones afresh.
    clear();
    directories_changed = true;
  }
  lost_ = false;
  for (const auto& [path, listed] : changes.paths) {
    if (listed) {
      take(path, unread, directories_changed);
    } else {
      forget(path);
      directories_changed = true;
    }
  }
  if (watch_) {
    // Runs after the list changes are applied, when by_directory_ names exactly the directories
    // still in use.
    if (directories_changed) {
      utils::StringSet directories;
      for (const auto& [directory, paths] : by_directory_) directories.insert(directory);
      watch_->keep_only(directories);
    }
    const platform::DirectoryWatch::Changes heard = watch_->take();
    if (heard.all) {
      for (const auto& [path, known] : known_) unread.insert(path);
    } else {
      // News of a directory re-reads all its listed paths, news of a path just that one. Names not
      // listed are skipped, as keep() would drop them.
      for (const std::string& directory : heard.directories)
        if (const auto at = by_directory_.find(directory); at != by_directory_.end())
          unread.insert(at->second.begin(), at->second.end());
      for (const std::string& path : heard.paths)
        if (known_.contains(path)) unread.insert(path);
    }
  }
  // A link's file can change where its directory hears nothing.
  unread.insert(links_.begin(), links_.end());
  return {unread.begin(), unread.end()};
}

runtime::Task<Result<std::vector<std::vector<std::string>>>> ListedIds::matches(
    std::shared_ptr<ListedIds> self, ListSource source, std::vector<file_paths::FileId> wanted) {
  // Held across the awaits to the end: the indexes have no lock of their own, and plan() changes
  // them on a blocking thread.
  runtime::AsyncMutex::Guard guard = co_await self->asking_.lock();
  struct Work {
    std::vector<std::string> unread;
    std::vector<file_paths::Entry> entries;
  };
  // Shared with the blocking jobs, so the vectors live as long as whichever side finishes last.
  auto work = std::make_shared<Work>();
  auto planning = [self, work, source = std::move(source)] {
    work->unread = self->plan(source);
    work->entries.resize(work->unread.size());
  };
  Result<void> planned = co_await runtime::spawn_blocking(std::move(planning));
  if (!planned) {
    // The news may be taken and lost: nothing known holds.
    self->lost_ = true;
    co_return fail(std::move(planned).error());
  }
  // Entries was sized by the planning step, so a call for 512 to 1,024 writes slots 512 through
  // 1,023 and separate ranges never touch the same slot.
  std::function<void(std::size_t, std::size_t)> look = [work](std::size_t begin, std::size_t end) {
    std::vector<std::string_view> names(work->unread.begin() + static_cast<std::ptrdiff_t>(begin),
                                        work->unread.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<file_paths::Entry> found = file_paths::file_entries(names);
    std::move(found.begin(), found.end(), work->entries.begin() + static_cast<std::ptrdiff_t>(begin));
  };
  const std::size_t unread = work->unread.size();
  Result<void> looked = co_await runtime::run_blocking_chunks(unread, kNamesPerHop, kHops, std::move(look));
  if (!looked) {
    // plan() has already consumed the changes, so without this the next ask would trust ids that
    // were never read again.
    self->lost_ = true;
    co_return fail(std::move(looked).error());
  }
  for (std::size_t i = 0; i < unread; ++i) self->keep(work->unread[i], work->entries[i]);
  self->lookups_ += unread;
  std::vector<std::vector<std::string>> out;
  out.reserve(wanted.size());
  // One result per wanted id, in the order asked; an id no listed path has gives an empty list, so
  // positions still line up.
  for (const file_paths::FileId& id : wanted) {
    const auto at = self->by_key_.find(Key{id.device, id.inode});
    out.emplace_back();
    if (at != self->by_key_.end()) out.back().assign(at->second.begin(), at->second.end());
  }
  co_return out;
}

}  // namespace quenlo::features::mf
