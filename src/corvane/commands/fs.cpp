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
#include "utils/strings.hpp"

namespace quenlo::corvane::commands {
namespace {

Error os_error(int err) { return Error::msg(fmt::format("{} (os error {})", std::strerror(err), err)); }

std::unexpected<Error> step_error(Error cause, std::string_view step, std::string_view path) {
  return fail(std::move(cause).context(fmt::format("{} path={}", step, path)));
}

// Paths come from the web UI: only absolute paths, taken as they are
// otherwise. A relative one would depend on the process's working directory.
Result<void> check_path(std::string_view step, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return step_error(Error::msg("path-contains-nul-byte"), step, path);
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

// Removes what the open directory holds. Every step is relative to an open
// descriptor and never follows a link, so a directory swapped for a link
// while we work cannot lead the removal outside the tree.
int remove_contents(int dir_fd) {
  const int listing = ::dup(dir_fd);
  if (listing < 0) return errno;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    const int err = errno;
    ::close(listing);
    return err;
  }
  int result = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      result = errno;
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      // Not a directory (or a link to one): unlink the entry itself.
      if (errno != ENOTDIR && errno != ELOOP) {
        result = errno;
        break;
      }
      if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
        result = errno;
        break;
      }
      continue;
    }
    result = remove_contents(child);
    ::close(child);
    if (result != 0) break;
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      result = errno;
      break;
    }
  }
  ::closedir(dir);
  return result;
}

Result<void> remove_dir_all(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  const int err = remove_contents(fd);
  ::close(fd);
  if (err != 0) return fail(os_error(err));
  if (::rmdir(path.c_str()) != 0) return fail(os_error(errno));
  return {};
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
  Result<Found> found = co_await runtime::spawn_blocking([&path] { return own_metadata(path); });
  if (!found) co_return step_error(std::move(found).error(), "corvane-fs-remove-metadata", given);

  std::string_view step;
  Result<void> removed;
  switch (*found) {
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
  if (!removed) co_return step_error(std::move(removed).error(), step, given);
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
  Result<std::vector<CorvaneFsDirEntry>> listed = std::unexpected(Error::msg(""));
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
