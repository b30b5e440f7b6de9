/*
 * Measures and empties a fixed set of directories under the application cache directory.
 * get_total_size_bytes resolves their paths and sums the trees on a blocking thread. clean has the
 * handler clear its idle jobs, empties the directories through the given remove function on a
 * blocking thread, and ends by measuring again. Both walks skip an entry that is gone when lstat
 * looks at it.
 */
#include "features/storagecache/storagecache.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "corvane/path.hpp"
#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "features/mf/handler.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::features::storagecache {

namespace {

using corvane::path::os_error;

// The entries of one directory, by full path, in listing order.
Result<std::vector<std::string>> list(const std::string& directory, std::string_view open_error,
                                      std::string_view entry_error) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return fail(os_error(errno).context(std::string(open_error) + directory));
  std::vector<std::string> entries;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      // Saved before closedir, which may change errno.
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(os_error(err).context(std::string(entry_error) + directory));
      return entries;
    }
    const std::string_view name = entry->d_name;
    // Following these would lead the walk back into the same directory or up to its parent.
    if (name == "." || name == "..") continue;
    entries.push_back(directory + "/" + std::string(name));
  }
}

}  // namespace

Result<std::vector<std::string>> cache_directories() {
  std::vector<std::string> out;
  for (const std::string_view name : CACHE_DIRECTORY_NAMES)
    out.push_back(TRY(corvane::path::resolve_string(name, corvane::path::BaseDirectory::AppCache)));
  return out;
}

Result<std::uint64_t> calculate_dir_size(const std::string& root) {
  std::vector<std::string> stack{root};
  std::uint64_t sum = 0;
  while (!stack.empty()) {
    // Moved out before the pop, as a reference into the stack would not survive the pop and the
    // pushes below.
    const std::string path = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Covers a missing root as well as an entry removed since it was listed.
      if (errno == ENOENT) continue;
      return fail(os_error(errno).context("calculate-dir-size-symlink-metadata-error path=" + path));
    }
    // A directory's own size is not added: a root with a 100-byte file and a subdirectory with a
    // 50-byte one counts 150.
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> entries = TRY(list(path, "calculate-dir-size-read-dir-error path=",
                                                  "calculate-dir-size-read-dir-entry-error path="));
      for (std::string& entry : entries) stack.push_back(std::move(entry));
      continue;
    }
    // The file's length, not the blocks it takes on disk, so a sparse file counts in full.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The builtin returns true when the sum does not fit in 64 bits; the walk then fails instead
    // of giving a wrapped total.
    if (__builtin_add_overflow(sum, size, &sum)) return fail("storage-cache-directory-size-overflow");
  }
  return sum;
}

runtime::Task<Result<std::uint64_t>> get_total_size_bytes() {
  CO_TRY(std::vector<std::string> directories, cache_directories());
  auto walk = [directories = std::move(directories)]() -> Result<std::uint64_t> {
    std::uint64_t total = 0;
    for (const std::string& directory : directories) {
      const std::uint64_t size = TRY(calculate_dir_size(directory));
      if (__builtin_add_overflow(total, size, &total)) return fail("storage-cache-total-size-overflow");
    }
    return total;
  };
  co_return co_await runtime::spawn_blocking(std::move(walk));
}

// An entry that is already gone counts as removed, in both branches.
Result<void> remove_entry(const std::string& path, bool directory) {
  if (directory) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(Error::msg(ec.message()).context("storage-cache-remove-dir-error path=" + path));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(os_error(errno).context("storage-cache-remove-file-error path=" + path));
  return {};
}

namespace {

// Creates the directory when missing and removes everything in it.
Result<void> empty_directory(const std::string& directory, const Remove& remove) {
  // Comes before the listing, which would fail on a missing directory.
  TRY(corvane::path::blocking::create_dir_all(directory));
  // The listing is complete before the first removal, so removing does not disturb the reading of
  // the directory.
  const std::vector<std::string> entries =
      TRY(list(directory, "storage-cache-read-dir-error path=", "storage-cache-read-dir-entry-error path="));
  for (const std::string& entry : entries) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(os_error(errno).context("storage-cache-symlink-metadata-error path=" + entry));
    }
    // lstat describes a link itself, so a link to a directory arrives as a non-directory: the link
    // goes and its target stays.
    TRY(remove(entry, S_ISDIR(st.st_mode)));
  }
  return {};
}

}  // namespace

runtime::Task<Result<std::uint64_t>> clean(std::shared_ptr<mf::Handler> handler, Remove remove) {
  mf::CancelJobReason reason = mf::CancelJobReason::make("storage-cache-clean");
  // Must come first: when the handler refuses, clean ends here with the directories untouched.
  CO_TRY_VOID_CTX(co_await mf::Handler::clear_idle_jobs(handler, std::move(reason)),
                  "storage-cache-clean-clear-media-files");
  CO_TRY(std::vector<std::string> directories, cache_directories());
  // remove moves into the job and runs on the blocking thread, so it must not depend on the
  // caller's thread.
  auto empty_all = [directories = std::move(directories), remove = std::move(remove)]() -> Result<void> {
    for (const std::string& directory : directories) TRY(empty_directory(directory, remove));
    return {};
  };
  CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(empty_all)));
  // Measured afresh instead of assumed to be 0, since files may have been added while the
  // directories were being emptied.
  co_return co_await get_total_size_bytes();
}

namespace commands {

// The qualifier is needed: a plain get_total_size_bytes would name this function and call itself
// without end. The same holds for clean below.
runtime::Task<Result<std::uint64_t>> get_total_size_bytes() { co_return co_await storagecache::get_total_size_bytes(); }

runtime::Task<Result<std::uint64_t>> clean(std::shared_ptr<mf::Handler> handler) {
  co_return co_await storagecache::clean(std::move(handler));
}

}  // namespace commands

}  // namespace quenlo::features::storagecache
