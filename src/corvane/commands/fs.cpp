#include "corvane/commands/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>

#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/owned_fd.hpp"
#include "utils/strings.hpp"
#include "utils/system_path.hpp"

namespace quenlo::corvane::commands {
namespace {

Error os_error(int err) { return Error::msg(fmt::format("{} (os error {})", std::strerror(err), err)); }

std::unexpected<Error> step_error(Error cause, std::string_view step, std::string_view path) {
  return fail(std::move(cause).context(fmt::format("{} path={}", step, path)));
}

// Paths come from the web UI: only absolute paths, taken as they are
// otherwise. A relative one would depend on the process's working directory.
Result<void> check_path(std::string_view step, std::string_view path) {
  TRY_CTX(utils::check_system_path(path), fmt::format("{} path={}", step, path));
  if (!path.starts_with('/')) return step_error(Error::msg("path-is-not-absolute"), step, path);
  return {};
}

// ------------------------------------------------------------------ mkdir

Result<void> make_one_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return fail(os_error(errno));
  return {};
}

Result<void> make_dir_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(os_error(ec.value()));
  return {};
}

// ------------------------------------------------------------------ remove

enum class Found { Missing, Directory, Other };

Result<Found> own_metadata(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Found::Missing;
    return fail(os_error(errno));
  }
  return S_ISDIR(st.st_mode) ? Found::Directory : Found::Other;
}

// A directory's entries straight from the kernel, so that reading one needs
// no descriptor besides the directory's own.
class EntryReader {
 public:
  struct Entry {
    const char* name;
    unsigned char type;
  };

  // Next entry other than "." and ".."; nullopt at the end. Fails with errno.
  std::expected<std::optional<Entry>, int> next(int dir_fd) {
    while (true) {
      if (pos_ >= len_) {
        const ssize_t n = ::getdents64(dir_fd, buffer_, sizeof buffer_);
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return std::nullopt;
        len_ = static_cast<std::size_t>(n);
        pos_ = 0;
      }
      const auto* raw = reinterpret_cast<const dirent64*>(buffer_ + pos_);
      pos_ += raw->d_reclen;
      if (std::strcmp(raw->d_name, ".") == 0 || std::strcmp(raw->d_name, "..") == 0) continue;
      return Entry{raw->d_name, raw->d_type};
    }
  }

 private:
  alignas(dirent64) char buffer_[8 * 1024];
  std::size_t len_ = 0;
  std::size_t pos_ = 0;
};

using utils::OwnedFd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Directories kept open: the nearest ones above the current one. Those
// further up are closed, and found again through "..".
constexpr std::size_t kOpenLevels = 16;

struct Level {
  std::string name;  // in its parent
  dev_t dev = 0;
  ino_t ino = 0;
  OwnedFd fd;  // -1 once closed
  std::unique_ptr<EntryReader> reader;
};

Result<void> identify(Level& level) {
  struct stat st {};
  if (::fstat(level.fd.get(), &st) != 0) return fail(os_error(errno));
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  return {};
}

// Removes the directory `name` of `parent_fd` with everything in it. Every
// step is relative to an open directory and never follows a link, so a link
// inside the tree, or a directory swapped for one while we work, cannot lead
// the removal out of it. However deep the tree, at most kOpenLevels
// directories are open: the way back up to a closed one is "..", checked to
// be the directory we came from, and its listing starts over (what was
// removed is gone from it).
Result<void> remove_tree(int parent_fd, const std::string& name) {
  std::vector<std::unique_ptr<Level>> levels;
  const auto enter = [&levels](int fd, std::string entry) -> Result<void> {
    auto level = std::make_unique<Level>();
    level->name = std::move(entry);
    level->fd.reset(fd);
    level->reader = std::make_unique<EntryReader>();
    TRY(identify(*level));
    levels.push_back(std::move(level));
    if (levels.size() > kOpenLevels) {
      Level& far = *levels[levels.size() - 1 - kOpenLevels];
      far.fd.reset();
      far.reader.reset();
    }
    return {};
  };
  const int top = ::openat(parent_fd, name.c_str(), kDirFlags);
  if (top < 0) return fail(os_error(errno));
  TRY(enter(top, name));
  while (true) {
    Level& current = *levels.back();
    auto next = current.reader->next(current.fd.get());
    if (!next) return fail(os_error(next.error()));
    if (*next) {
      const auto [entry, type] = **next;
      // Entries of unknown or changing type: try them as a directory first.
      if (type != DT_DIR && type != DT_UNKNOWN) {
        if (::unlinkat(current.fd.get(), entry, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) return fail(os_error(errno));
      }
      const int child = ::openat(current.fd.get(), entry, kDirFlags);
      if (child >= 0) {
        TRY(enter(child, entry));
        continue;
      }
      if (errno == ENOENT) continue;
      if (errno != ENOTDIR && errno != ELOOP) return fail(os_error(errno));
      if (::unlinkat(current.fd.get(), entry, 0) != 0 && errno != ENOENT) return fail(os_error(errno));
      continue;
    }
    // The current directory is empty now.
    if (levels.size() == 1) break;
    Level& parent = *levels[levels.size() - 2];
    if (parent.fd.get() < 0) {
      const int up = ::openat(current.fd.get(), "..", kDirFlags);
      if (up < 0) return fail(os_error(errno));
      const dev_t dev = parent.dev;
      const ino_t ino = parent.ino;
      parent.fd.reset(up);
      parent.reader = std::make_unique<EntryReader>();
      TRY(identify(parent));
      if (parent.dev != dev || parent.ino != ino) return fail(Error::msg("directory-moved-during-removal"));
    }
    const std::string child = std::move(current.name);
    levels.pop_back();
    if (::unlinkat(parent.fd.get(), child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(os_error(errno));
  }
  levels.clear();
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail(os_error(errno));
  return {};
}

Result<void> remove_dir_all(const std::string& path) {
  // `path` has no trailing slash and its last component is a name.
  const auto slash = path.rfind('/');
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  OwnedFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) return fail(os_error(errno));
  return remove_tree(parent_fd.get(), path.substr(slash + 1));
}

Result<void> remove_empty_dir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<void> unlink_entry(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

// "dir/" names what a link "dir" points to; the removal is about the entry
// itself, so trailing slashes go.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "." and ".." name a directory by a way that may lead anywhere (through a
// link, or above the given path), and the root holds everything: refused
// before anything is touched.
Result<void> check_removable(std::string_view given, std::string_view path) {
  constexpr std::string_view kStep = "corvane-fs-remove-metadata";
  if (path == "/") return step_error(Error::msg("path-is-root"), kStep, given);
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (last == "." || last == "..") return step_error(Error::msg("path-ends-in-dot-or-dot-dot"), kStep, given);
  return {};
}

// ------------------------------------------------------------------ read_dir

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

Result<std::vector<CorvaneFsDirEntry>> list_dir(const std::string& path) {
  constexpr std::string_view kOpen = "corvane-fs-read-dir";
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) return step_error(os_error(errno), kOpen, path);
  std::vector<CorvaneFsDirEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return step_error(os_error(errno), "corvane-fs-read-dir-next", path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return step_error(os_error(errno), "corvane-fs-read-dir-entry-type", path);
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    entries.push_back(CorvaneFsDirEntry{
        .name = utils::utf8_lossy(name),
        .is_file = type == DT_REG,
        .is_directory = type == DT_DIR,
        .is_symlink = type == DT_LNK,
    });
  }
  return entries;
}

runtime::Task<Result<void>> remove_path(std::string given, bool recursive) {
  CO_TRY_VOID(check_path("corvane-fs-remove-metadata", given));
  const std::string path = without_trailing_slashes(given);
  CO_TRY_VOID(check_removable(given, path));
  CO_TRY_CTX(Found found, co_await runtime::spawn_blocking([&path] { return own_metadata(path); }),
             fmt::format("corvane-fs-remove-metadata path={}", given));

  std::string_view step;
  Result<void> removed;
  switch (found) {
    case Found::Missing:
      co_return Result<void>{};
    case Found::Directory:
      if (recursive) {
        step = "corvane-fs-remove-dir-recursive";
        removed = co_await runtime::spawn_blocking([&path] { return remove_dir_all(path); });
      } else {
        step = "corvane-fs-remove-dir";
        removed = co_await runtime::spawn_blocking([&path] { return remove_empty_dir(path); });
      }
      break;
    case Found::Other:
      step = "corvane-fs-remove-file";
      removed = co_await runtime::spawn_blocking([&path] { return unlink_entry(path); });
      break;
  }
  CO_TRY_VOID_CTX(std::move(removed), fmt::format("{} path={}", step, given));
  co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<void>> fs_mkdir(std::string path, bool recursive, shell::App& app) {
  const std::string_view step = recursive ? "corvane-fs-mkdir-recursive" : "corvane-fs-mkdir";
  Result<void> done = check_path(step, path);
  if (done) {
    done = co_await runtime::spawn_blocking(
        [&path, recursive] { return recursive ? make_dir_all(path) : make_one_dir(path); });
    if (!done) done = step_error(std::move(done).error(), step, path);
  }
  if (!done) app.report_error("corvane-fs-mkdir-error", done.error());
  co_return done;
}

runtime::Task<Result<void>> fs_remove(std::string path, bool recursive, shell::App& app) {
  Result<void> done = co_await remove_path(std::move(path), recursive);
  if (!done) app.report_error("corvane-fs-remove-error", done.error());
  co_return done;
}

runtime::Task<Result<std::vector<CorvaneFsDirEntry>>> fs_read_dir(std::string path, shell::App& app) {
  Result<std::vector<CorvaneFsDirEntry>> listed;  // each branch sets it
  if (auto checked = check_path("corvane-fs-read-dir", path); !checked) {
    listed = std::unexpected(std::move(checked).error());
  } else {
    bool finished = false;
    listed = co_await runtime::spawn_blocking([&path, &finished] {
      auto entries = list_dir(path);
      finished = true;
      return entries;
    });
    // The pool could not run the listing, or it panicked: the open step failed.
    if (!finished) listed = step_error(std::move(listed).error(), "corvane-fs-read-dir", path);
  }
  if (!listed) app.report_error("corvane-fs-read-dir-error", listed.error());
  co_return listed;
}

}  // namespace quenlo::corvane::commands
