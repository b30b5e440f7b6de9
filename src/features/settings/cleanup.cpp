/*
 * Works out which files and directories hold the program's data, checks that they can be removed,
 * and has a shell script delete them after the program has ended. resolve_paths() reduces the
 * known directories to a list without nesting, and plan_removal() examines everything below them
 * without changing anything. CleanupScript takes a path list and must be used in the order
 * write(), spawn(), arm(): the shell needs the file to exist, and until the marker appears the
 * script deletes nothing. A failure before arm() therefore leaves the data in place.
 */
#include "features/settings/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "corvane/config/models.hpp"
#include "corvane/path.hpp"
#include "shell/app.hpp"
#include "utils/random.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::settings::cleanup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFilePrefix = "quenlo-remove-all-data-";
constexpr std::string_view kAppIdentifier = "com.quenlo";

// A relative or empty value counts as unset, so the results do not depend on the working
// directory.
std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return std::string(value);
  return std::nullopt;
}

// The password database is asked only when HOME gives no absolute path. Without either there is no
// home, and the roots derived from it may be absent too.
std::optional<std::string> home_directory() {
  if (auto home = absolute_env("HOME")) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return std::string(pw->pw_dir);
  return std::nullopt;
}

// The variable works even without a home; only the fallback needs one. With "/home/u" and
// XDG_CACHE_HOME unset, ".cache" gives "/home/u/.cache".
std::optional<std::string> xdg_root(const char* variable, std::string_view fallback,
                                    const std::optional<std::string>& home) {
  if (auto value = absolute_env(variable)) return value;
  if (!home) return std::nullopt;
  return (fs::path(*home) / fallback).string();
}

std::string temp_root() { return absolute_env("TMPDIR").value_or("/tmp"); }

// Equal, component by component ("/a/b/" equals "/a/b").
bool same_path(const fs::path& a, const fs::path& b) {
  // Normalising keeps a trailing slash, so the second comparison adds one to both sides: "/a/b"
  // and "/a/b/" both become "/a/b/". Links are not resolved.
  return a.lexically_normal().native() == b.lexically_normal().native() ||
         (a.lexically_normal() / "").native() == (b.lexically_normal() / "").native();
}

// `inner` equals `outer` or lies under it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  // Seen from "/a/b", "/a/b/c" is "c" and lies within, while "/a/bc" is "../bc" and does not,
  // although the strings share a prefix. An absolute and a relative path have no relation and give
  // an empty result.
  const fs::path rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  if (rel.empty()) return false;
  return rel == "." || *rel.begin() != "..";
}

// Counts the components below the root: "/" gives 0 and "/a/b/" gives 2, because the empty part
// after the last slash is skipped.
std::size_t depth(const fs::path& path) {
  std::size_t n = 0;
  for (const auto& part : path.lexically_normal().relative_path()) {
    if (!part.empty()) ++n;
  }
  return n;
}

// Trailing slashes are cut because parent_path() of "/a/b/" would be "/a/b" itself, and the
// removal check looks at the parent. A lone "/" is kept.
Result<std::string> app_directory(corvane::path::BaseDirectory base) {
  std::string dir = TRY(corvane::path::resolve_string("", base));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Opens a new file for writing: never an existing file, never through a link.
Result<int> create_new(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(corvane::path::os_error(errno));
  return fd;
}

// write() may accept only part of the data, so the loop goes on with the rest and repeats a call
// that a signal interrupted.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(corvane::path::os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = TRY(create_new(path, mode));
  Result<void> written = write_all(fd, bytes);
  // The descriptor is closed in either case. A close error counts only when the write succeeded,
  // so the first error is the one returned.
  if (::close(fd) != 0 && written) written = fail(corvane::path::os_error(errno));
  return written;
}

constexpr std::string_view kCannotRemove = "settings-cleanup-cannot-remove";

Error at_path(Error error, std::string_view id, const fs::path& path) {
  return std::move(error).context(std::string(id) + " path=" + path.string());
}
Error os_at(int err, std::string_view id, const fs::path& path) {
  return at_path(corvane::path::os_error(err), id, path);
}

// What one entry is, a link not followed.
struct Entry {
  mode_t mode = 0;
  uid_t uid = 0;
  dev_t dev = 0;
  // True for the top of a mounted file system, which also shows a bind mount whose device number
  // equals its parent's.
  bool mount_root = false;
};

// Nothing there is no entry; `flags` 0 follows a link.
Result<std::optional<Entry>> look(int dir_fd, const char* name, int flags, const fs::path& shown) {
  struct statx stx {};
  if (::statx(dir_fd, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE | STATX_UID, &stx) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Entry>();
    return fail(os_at(errno, kCannotRemove, shown));
  }
  // The mount attribute is believed only when the mask says that it is supported. Otherwise it
  // stays false, and the comparison of device numbers in removable() remains.
  return std::optional<Entry>(Entry{stx.stx_mode, stx.stx_uid, makedev(stx.stx_dev_major, stx.stx_dev_minor),
                                    (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0});
}

// The sticky bit lets only an owner take an entry out of a directory.
bool sticky_forbids(const Entry& dir, const Entry& child) {
  const uid_t me = ::geteuid();
  return (dir.mode & S_ISVTX) != 0 && me != 0 && child.uid != me && dir.uid != me;
}

// Looks through what is to be removed before anything is, so that the
// answer tells whether all of it can go. Write and search permission on a
// directory also tells a read-only file system.
class RemovalCheck {
 public:
  // The entry itself can be taken out of its directory (a link is not followed).
  Result<void> unlinkable(const fs::path& path) {
    const fs::path parent = path.parent_path();
    const std::optional<Entry> entry = TRY(look(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, path));
    // What is not there needs no removal, so the answer is yes.
    if (!entry) return {};
    // The parent is looked at through links, because the entry is taken out of the directory the
    // link leads to.
    const std::optional<Entry> dir = TRY(look(AT_FDCWD, parent.c_str(), 0, path));
    if (!dir) return fail(os_at(ENOENT, kCannotRemove, path));
    // Taking an entry out needs write and search permission on its directory, not on the entry.
    // AT_EACCESS asks for the effective user, the one the kernel would check.
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return fail(os_at(errno, kCannotRemove, path));
    if (sticky_forbids(*dir, *entry)) return fail(os_at(EPERM, kCannotRemove, path));
    return {};
  }

  // The entry and, for a directory, everything in it can go.
  Result<void> removable(const fs::path& path) {
    TRY(unlinkable(path));
    const std::optional<Entry> root = TRY(look(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, path));
    // A link is no directory here, so only the link is judged and not what it points to.
    if (!root || !S_ISDIR(root->mode)) return {};
    const std::optional<Entry> parent = TRY(look(AT_FDCWD, path.parent_path().c_str(), 0, path));
    struct Pending {
      fs::path path;
      Entry entry;
      dev_t parent_dev;
      std::size_t depth;
    };
    // The start directory is compared with its parent's device, so a file system mounted exactly
    // on `path` is found as well.
    std::vector<Pending> pending{{path, *root, parent ? parent->dev : root->dev, 0}};
    while (!pending.empty()) {
      Pending dir = std::move(pending.back());
      pending.pop_back();
      // Data on another mounted file system is not entered, and a mount point could not be removed
      // anyway.
      if (dir.entry.mount_root || dir.entry.dev != dir.parent_dev)
        return fail(at_path(Error::msg("a file system is mounted there"), "settings-cleanup-mount-point", dir.path));
      // O_NOFOLLOW makes the open fail if the directory has been replaced by a link since it was
      // looked at.
      const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(os_at(errno, kCannotRemove, dir.path));
      DIR* stream = ::fdopendir(fd);
      // From here a successful fdopendir() owns `fd` and closedir() closes it; only on failure is
      // it closed by hand, with errno saved first because close() may change it.
      if (!stream) {
        const int err = errno;
        ::close(fd);
        return fail(os_at(err, kCannotRemove, dir.path));
      }
      // The result is kept until the stream is closed, so an error inside the walk does not leak
      // the descriptor.
      Result<void> walked = walk(stream, dir.path, dir.entry, dir.depth, [&](Pending next) {
        pending.push_back(std::move(next));
      });
      ::closedir(stream);
      TRY(std::move(walked));
    }
    return {};
  }

 private:
  // Checks the children of one open directory and passes subdirectories to `push`. It is a
  // template on the callback because Pending is local to removable().
  template <class Push>
  Result<void> walk(DIR* stream, const fs::path& path, const Entry& entry, std::size_t depth, Push&& push) {
    bool may_write = false;
    while (true) {
      // readdir() returns null both at the end and on an error; only errno tells them apart, so it
      // has to be zero before the call.
      errno = 0;
      const dirent* item = ::readdir(stream);
      if (!item) {
        if (errno != 0) return fail(os_at(errno, kCannotRemove, path));
        return {};
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      const fs::path child_path = path / name;
      // The budget belongs to the object and is not reset between calls, so it limits all the
      // trees checked by one RemovalCheck together.
      if (budget_ == 0)
        return fail(at_path(Error::msg("more than " + std::to_string(kMaxCheckedEntries) + " entries"),
                            "settings-cleanup-too-many-entries", child_path));
      --budget_;
      // Looked up relative to the open stream, which stays the same directory even if its path is
      // renamed meanwhile.
      const std::optional<Entry> child = TRY(look(::dirfd(stream), item->d_name, AT_SYMLINK_NOFOLLOW, child_path));
      // An entry that vanished since it was listed no longer needs removing.
      if (!child) continue;
      // Asked once per directory, and only when it has a child: an empty directory can be removed
      // without write permission on itself.
      if (!may_write) {
        if (::faccessat(::dirfd(stream), ".", W_OK | X_OK, AT_EACCESS) != 0)
          return fail(os_at(errno, kCannotRemove, child_path));
        may_write = true;
      }
      if (sticky_forbids(entry, *child)) return fail(os_at(EPERM, kCannotRemove, child_path));
      if (!S_ISDIR(child->mode)) continue;
      if (depth + 1 > kMaxCheckedDepth)
        return fail(at_path(Error::msg("deeper than " + std::to_string(kMaxCheckedDepth) + " levels"),
                            "settings-cleanup-too-deep", child_path));
      // This directory's device goes along, so the child's own device can be compared with it when
      // its turn comes.
      push({child_path, *child, entry.dev, depth + 1});
    }
  }

  std::size_t budget_ = kMaxCheckedEntries;
};

// A known entry that is a link to something: the program's data lies where
// no removal follows.
Result<void> not_linked_elsewhere(const fs::path& path) {
  const std::optional<Entry> entry = TRY(look(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, path));
  if (!entry || !S_ISLNK(entry->mode)) return {};
  const std::optional<Entry> target = TRY(look(AT_FDCWD, path.c_str(), 0, path));
  // A link to nothing leads to no data, so removing the link is enough.
  if (!target) return {};
  return fail(at_path(Error::msg("the program's entry links elsewhere, where nothing is removed"),
                      "settings-cleanup-linked-entry", path));
}

// A name the program writes directly in one of its directories.
bool single_name(std::string_view name) {
  // Configured values can be empty or contain a slash. Joined to a directory they could name the
  // directory itself or something outside it, so they are left out.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The program's own entries in `dir`, one of the listed directories, as
// single names: behind a directory that is a link only these are removed.
// They are what the features write there (the cache's are the storage
// cache's list).
std::vector<std::string> own_entries(const corvane::config::models::QuenloConfig& config, const Directories& dirs,
                                     const std::string& dir) {
  std::vector<std::string> names;
  // An application directory that could not be resolved matches nothing.
  const auto is = [&](const Result<std::string>& app) { return app && same_path(dir, *app); };
  const auto add = [&](std::string_view name) {
    if (single_name(name) && std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  };
  if (is(dirs.app_local_data)) {
    for (const std::string_view name : {"databases_sqlite", "quenlo.json", "unfinished-placements"}) add(name);
    add(config.dependencies.directory_path);
  }
  if (is(dirs.app_cache)) {
    for (const std::string_view name :
         {"previews-media", "thumbnails-video-trimmer", "thumbnails-gif-player", "temporary-jsext",
          "intermediate-output", "macos-temporary-items-screencaptureui", "macos-temporary-items-pasted"})
      add(name);
  }
  // Trimmed just as in resolve_paths(), so that both build the same path for the package
  // directory.
  const std::string package = std::string(utils::trim_unicode_whitespace(config.analytics.package_name));
  if (dirs.user_data && single_name(package) && same_path(dir, fs::path(*dirs.user_data) / package))
    add(config.analytics.signals_recovery_file_name);
  return names;
}

}  // namespace

// Does not fail itself: the application directories keep their errors, which resolve_paths()
// returns. Home comes first because the three user roots fall back on it.
Directories system_directories() {
  Directories dirs;
  dirs.home = home_directory();
  dirs.user_data = xdg_root("XDG_DATA_HOME", ".local/share", dirs.home);
  dirs.user_cache = xdg_root("XDG_CACHE_HOME", ".cache", dirs.home);
  dirs.user_config = xdg_root("XDG_CONFIG_HOME", ".config", dirs.home);
  dirs.temp = temp_root();
  dirs.app_local_data = app_directory(corvane::path::BaseDirectory::AppLocalData);
  dirs.app_cache = app_directory(corvane::path::BaseDirectory::AppCache);
  dirs.app_config = app_directory(corvane::path::BaseDirectory::AppConfig);
  return dirs;
}

// Returns absolute paths, shallowest first, none of them inside another. An unresolved application
// directory fails the whole call instead of leaving a shorter list.
Result<std::vector<std::string>> resolve_paths(const corvane::config::models::QuenloConfig& config,
                                               const Directories& dirs) {
  constexpr std::string_view kStep = "settings-cleanup-resolve-paths";
  std::vector<std::string> listed;
  listed.push_back(TRY_CTX(dirs.app_local_data, "settings-cleanup-app-local-data-dir", kStep));
  listed.push_back(TRY_CTX(dirs.app_cache, "settings-cleanup-app-cache-dir", kStep));
  listed.push_back(TRY_CTX(dirs.app_config, "settings-cleanup-app-config-dir", kStep));

  const std::string package = std::string(utils::trim_unicode_whitespace(config.analytics.package_name));
  if (!package.empty() && package.find_first_of("/\\") == std::string::npos && dirs.user_data)
    listed.push_back((fs::path(*dirs.user_data) / package).string());

  const std::string logging = std::string(utils::trim_unicode_whitespace(config.logging.directory));
  // A log directory is accepted only inside a directory already listed. It usually drops out again
  // below as nested, but stays when its container is dropped: with "/home/u/.cache" protected,
  // "/home/u/.cache/logs" remains.
  if (!logging.empty() && logging.front() == '/' &&
      std::any_of(listed.begin(), listed.end(), [&](const std::string& dir) { return within(logging, dir); }))
    listed.push_back(logging);

  const std::optional<std::string> protected_dirs[] = {dirs.home, dirs.user_data, dirs.user_cache, dirs.user_config,
                                                       dirs.temp};
  std::vector<std::string> kept;
  for (const std::string& entry : listed) {
    // Depth 0 is the root directory, which is never listed for removal.
    if (entry.empty() || entry.front() != '/' || depth(entry) == 0) continue;
    // An entry equal to one of the user's general directories is dropped, and the other entries go
    // on.
    const bool is_protected = std::any_of(std::begin(protected_dirs), std::end(protected_dirs), [&](const auto& dir) {
      return dir && same_path(entry, *dir);
    });
    if (!is_protected) kept.push_back(entry);
  }
  // Parents come before their contents, so one pass is enough to drop nested entries: "/d/x/logs"
  // and "/d/x" are sorted to "/d/x" first, and the logs are then found within it. Of equal paths
  // the first stays.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  std::vector<std::string> out;
  for (const std::string& entry : kept) {
    if (std::none_of(out.begin(), out.end(), [&](const std::string& dir) { return within(entry, dir); }))
      out.push_back(entry);
  }
  if (out.empty()) return fail(Error::msg("settings-cleanup-no-paths").context(std::string(kStep)));
  return out;
}

// The first obstacle fails the whole plan, so the caller gets a list only when every check passed.
// Missing paths may still be in it, and the script passes over them at once.
Result<std::vector<std::string>> plan_removal(const corvane::config::models::QuenloConfig& config,
                                              const Directories& dirs, const std::vector<std::string>& directories,
                                              const std::optional<std::string>& autostart_entry) {
  constexpr std::string_view kStep = "settings-cleanup-check-paths";
  // One object for all directories, so that the entry limit applies to their sum.
  RemovalCheck check;
  std::vector<std::string> out;
  for (const std::string& dir : directories) {
    const std::vector<std::string> names = own_entries(config, dirs, dir);
    const std::optional<Entry> entry = TRY_CTX(look(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, dir), kStep);
    // Removing a linked directory takes only the link away and would leave the data behind it. The
    // program's own names in the target are therefore listed one by one, and other things there
    // are not touched.
    if (entry && S_ISLNK(entry->mode)) {
      const std::optional<Entry> target = TRY_CTX(look(AT_FDCWD, dir.c_str(), 0, dir), kStep);
      if (target && S_ISDIR(target->mode)) {
        std::error_code ec;
        // The names are given by the real location, so they do not depend on the link that is
        // removed later.
        const fs::path resolved = fs::canonical(dir, ec);
        if (ec) return fail(os_at(ec.value(), kCannotRemove, dir).context(std::string(kStep)));
        for (const std::string& name : names) {
          TRY_CTX(not_linked_elsewhere(resolved / name), kStep);
          TRY_CTX(check.removable(resolved / name), kStep);
          out.push_back((resolved / name).string());
        }
      }
      // Also reached for a link to nothing or to a file, where just the link goes.
      TRY_CTX(check.unlinkable(dir), kStep);
    } else if (entry) {
      if (S_ISDIR(entry->mode)) {
        // A recursive removal does not follow links either. An own entry that leads elsewhere
        // would lose its link and keep its data, so it stops the plan.
        for (const std::string& name : names) TRY_CTX(not_linked_elsewhere(fs::path(dir) / name), kStep);
      }
      TRY_CTX(check.removable(dir), kStep);
    }
    // Comes after the names behind a link, so the script deletes those before the link.
    out.push_back(dir);
  }
  if (autostart_entry) {
    const std::optional<Entry> entry =
        TRY_CTX(look(AT_FDCWD, autostart_entry->c_str(), AT_SYMLINK_NOFOLLOW, *autostart_entry), kStep);
    // A folder of that name is none of the program's.
    if (!entry || !S_ISDIR(entry->mode)) {
      TRY_CTX(check.unlinkable(*autostart_entry), kStep);
      out.push_back(*autostart_entry);
    }
  }
  return out;
}

// Within single quotes the shell takes everything literally except the quote itself, which has to
// close the string, be escaped and open it again: it's becomes 'it'\''s'.
Result<std::string> shell_single_quote(std::string_view path) {
  if (!utils::is_valid_utf8(path)) return fail("settings-cleanup-path-to-str path=" + utils::utf8_lossy(path));
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// Gives the directory for the script and its marker. Without a runtime directory the user id is
// part of the name, as in "/tmp/com.quenlo-1000", so users sharing a temporary directory do not
// collide.
Result<fs::path> private_runtime_dir() {
  fs::path dir;
  if (auto runtime_dir = absolute_env("XDG_RUNTIME_DIR"))
    dir = fs::path(*runtime_dir) / kAppIdentifier;
  else
    dir = fs::path(temp_root()) / (std::string(kAppIdentifier) + "-" + std::to_string(::getuid()));
  // An existing directory is accepted at first, and the checks below decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(corvane::path::os_error(errno).context("settings-cleanup-runtime-dir path=" + dir.string()));
  struct stat st {};
  // lstat() does not follow a link, so a link to a suitable directory is refused as well. One
  // permission bit for group or others, as in mode 0750, is enough to refuse.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(corvane::path::os_error(errno).context("settings-cleanup-runtime-dir path=" + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("settings-cleanup-runtime-dir-not-private path=" + dir.string());
  return dir;
}

std::string random_id() { return utils::random::prefixed_random_id("", 16).substr(1); }

// Only stores values and creates no file. Script and marker share the id, which ties one marker to
// one script.
CleanupScript::CleanupScript(const fs::path& dir, std::string_view id, std::vector<std::string> paths,
                             std::int32_t parent_pid)
    : script_path_(dir / (std::string(kFilePrefix) + std::string(id) + ".sh")),
      marker_path_(dir / (std::string(kFilePrefix) + std::string(id) + ".armed")),
      paths_(std::move(paths)),
      parent_pid_(parent_pid) {}

// Fails when a path is not valid UTF-8, before anything is written. The paths appear only as
// quoted arguments, so spaces or dollar signs in them have no effect in the shell.
Result<std::string> CleanupScript::render() const {
  // The script waits up to 1200 times 0.1 seconds, about two minutes, for the marker; without it,
  // it removes only itself. It then waits without a limit for the parent to end, since a running
  // program could write its files again. Each path gets up to 240 tries 0.25 seconds apart, about
  // a minute, and one that stays does not stop the next. The test -h is needed beside -e, which is
  // false for a link to nothing.
  std::vector<std::string> lines = {
      "#!/bin/sh",
      "set -u",
      "MARKER=" + TRY(shell_single_quote(marker_path_.native())),
      "SELF=" + TRY(shell_single_quote(script_path_.native())),
      "PARENT_PID=" + std::to_string(parent_pid_),
      "MARKER_WAIT_TIMEOUT_TICKS=1200",
      "MARKER_WAIT_POLL_SECONDS=0.1",
      "PARENT_EXIT_POLL_SECONDS=0.1",
      "DELETE_RETRY_TICKS=240",
      "DELETE_RETRY_POLL_SECONDS=0.25",
      "i=0",
      "while [ ! -f \"$MARKER\" ] && [ \"$i\" -lt \"$MARKER_WAIT_TIMEOUT_TICKS\" ]; do",
      "  i=$((i + 1))",
      "  sleep \"$MARKER_WAIT_POLL_SECONDS\"",
      "done",
      "if [ ! -f \"$MARKER\" ]; then",
      "  /bin/rm -f -- \"$SELF\"",
      "  exit 0",
      "fi",
      "while kill -0 \"$PARENT_PID\" 2>/dev/null; do",
      "  sleep \"$PARENT_EXIT_POLL_SECONDS\"",
      "done",
      "delete_path() {",
      "  path=\"$1\"",
      "  attempt=0",
      "  while [ \"$attempt\" -lt \"$DELETE_RETRY_TICKS\" ]; do",
      "    if [ ! -e \"$path\" ] && [ ! -h \"$path\" ]; then",
      "      return 0",
      "    fi",
      "    /bin/rm -rf -- \"$path\" 2>/dev/null || true",
      "    if [ ! -e \"$path\" ] && [ ! -h \"$path\" ]; then",
      "      return 0",
      "    fi",
      "    attempt=$((attempt + 1))",
      "    sleep \"$DELETE_RETRY_POLL_SECONDS\"",
      "  done",
      "}",
  };
  // The order of `paths_` is the order of deletion.
  for (const std::string& path : paths_) lines.push_back("delete_path " + TRY(shell_single_quote(path)));
  lines.emplace_back("/bin/rm -f -- \"$MARKER\"");
  // The script goes last; the shell can finish after its file has been unlinked.
  lines.emplace_back("/bin/rm -f -- \"$SELF\"");
  lines.emplace_back("exit 0");
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

Result<void> CleanupScript::write() const {
  constexpr std::string_view kStep = "settings-cleanup-script-write";
  const std::string text = TRY_CTX(render(), kStep);
  TRY_CTX(write_new_file(script_path_, text, 0700), "settings-cleanup-script-write path=" + script_path_.string(),
          kStep);
  // The mode asked for at creation passes through the umask; set it whole.
  if (::chmod(script_path_.c_str(), 0700) != 0)
    return fail(corvane::path::os_error(errno).context(
        "settings-cleanup-script-permissions path=" + script_path_.string()).context(std::string(kStep)));
  return {};
}

// Starts the script as a process that outlives this one. It forks twice: the middle process is
// collected here, and the grandchild becomes the shell. Needs the file from write().
Result<void> CleanupScript::spawn() const {
  constexpr std::string_view kStep = "settings-cleanup-script-spawn";
  // Prepared before the fork, because allocating memory in the child is not async-signal-safe.
  const std::string script = script_path_.native();
  const char* const argv[] = {"/bin/sh", script.c_str(), nullptr};
  // Reports the grandchild's exec failure (its errno); closed unread on success.
  int report[2];
  // Close-on-exec makes a successful exec close the writing end, which the parent sees as the end
  // of the pipe without data.
  if (::pipe2(report, O_CLOEXEC) != 0)
    return fail(corvane::path::os_error(errno).context("settings-cleanup-spawn-shell").context(std::string(kStep)));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(corvane::path::os_error(err).context("settings-cleanup-spawn-shell").context(std::string(kStep)));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has other threads.
    // The middle process leaves at once, so the script is no child of ours.
    ::close(report[0]);
    // A new session separates the script from the program's terminal and process group, so signals
    // sent to those do not reach it.
    if (::setsid() < 0) ::_exit(127);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // Every other descriptor goes, the report pipe with the exec.
    const int keep = report[1];
    // Descriptors opened without close-on-exec would otherwise stay open in the script for as long
    // as it runs.
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != keep) ::close(fd);
    }
    ::execv("/bin/sh", const_cast<char* const*>(argv));
    const int err = errno;
    (void)::write(keep, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Collects the middle process, which would otherwise remain as a zombie. Its status tells
  // whether setsid() and the second fork worked.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t n = 0;
  // The parent's own writing end has to be closed before this, or the read would never see the end
  // of the pipe.
  while ((n = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(Error::msg("the shell's process could not start").context("settings-cleanup-spawn-shell").context(
        std::string(kStep)));
  // A whole errno arrived, so exec failed; an empty read counts as started.
  if (n == static_cast<ssize_t>(sizeof exec_errno))
    return fail(corvane::path::os_error(exec_errno).context("settings-cleanup-spawn-shell").context(std::string(kStep)));
  return {};
}

// The point of no return: once the marker exists, the script deletes as soon as the parent has
// ended. It tests only that the file is there and does not read its content.
Result<void> CleanupScript::arm() const {
  TRY_CTX(write_new_file(marker_path_, "armed", 0600), "settings-cleanup-marker-write path=" + marker_path_.string(),
          "settings-cleanup-script-arm");
  return {};
}

// `app` is held by reference across the wait and has to outlive the task. A cancelled timer throws
// from the await, and then no exit is requested.
runtime::Task<void> quit_after_delay(shell::App& app) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(250));
  co_await timer.async_wait(boost::asio::use_awaitable);
  app.request_exit(kQuitExitCode);
}

}  // namespace quenlo::features::settings::cleanup
