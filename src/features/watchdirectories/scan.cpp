/*
 * Answers what the watcher needs to know about paths and files: which root a path belongs to, how
 * deep it lies, whether its type is wanted, and what is on disk there. The path rules at the top
 * work on text alone and touch no disk. The functions ending in _blocking make system calls on the
 * calling thread; the coroutines beside them run the same work through spawn_blocking. The
 * directory walk combines both halves, filtering what it reads by the path rules. The last part
 * yields identities and resolved locations, by which the program's own outputs can be recognised
 * under another path.
 */
#include "features/watchdirectories/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "runtime/runtime.hpp"
#include "utils/file_extension.hpp"
#include "utils/lower_case.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::watchdirectories::scan {
namespace {

Error errno_error(int err) { return Error::msg(std::strerror(err)); }

// The test for a trailing slash matters for the root folder: "/" and "a" give "/a", not "//a".
std::string join(const std::string& dir, const char* name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// A file system may reuse an inode number after a deletion, so the birth time helps to tell a new
// file from the old one. It stays unset where the kernel does not report it.
FileIdentity identity_of(const struct statx& stx) {
  FileIdentity identity;
  identity.device = static_cast<std::int64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  identity.inode = stx.stx_ino;
  if (stx.stx_mask & STATX_BTIME) identity.birth = Timestamp{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
  return identity;
}

// The flags decide whose identity is read: AT_SYMLINK_NOFOLLOW gives the link's own, 0 that of its
// target. Any failure gives nullopt, not just a missing file.
std::optional<FileIdentity> identity_at(const std::string& path, int flags) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return std::nullopt;
  return identity_of(stx);
}

// The real path; nullopt with errno set when it cannot be resolved.
std::optional<std::string> resolved(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

// ---------------------------------------------------------------- path rules

std::vector<std::string_view> components(std::string_view path) {
  // Empty parts and "." are dropped, so "/a//b/./c/" gives a, b, c; ".." is kept as an ordinary
  // part. The views point into the argument and must not outlive its text.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return out;
}

// Comparing whole components keeps "/watch2/a" from counting as under "/watch", which a plain
// prefix test would allow. A path is under itself, and relative paths are under nothing. Links are
// not resolved here.
bool is_under(std::string_view path, std::string_view root) {
  if (!path.starts_with('/') || !root.starts_with('/')) return false;
  const auto p = components(path);
  const auto r = components(root);
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

// With nested roots the deepest one wins: for "/w/in/a.mp4" and the roots "/w" and "/w/in", the
// sizes are 1 and 2, so "/w/in" is chosen. Among equally deep matches the later in the list wins.
std::optional<std::string> watched_root(std::string_view path, const std::vector<std::string>& roots) {
  std::optional<std::string> best;
  std::size_t best_size = 0;
  for (const std::string& root : roots) {
    if (!is_under(path, root)) continue;
    const std::size_t size = components(root).size();
    if (!best || size >= best_size) {
      best = root;
      best_size = size;
    }
  }
  return best;
}

// The root itself has depth 0 and a file directly in it depth 1; "/w/a/b.mp4" under "/w" gives 3 -
// 1 = 2. The is_under test also keeps the unsigned subtraction from wrapping.
std::optional<std::uint64_t> relative_depth(std::string_view path, std::string_view root) {
  if (!is_under(path, root)) return std::nullopt;
  return components(path).size() - components(root).size();
}

bool within_depth(std::string_view path, std::string_view root, const ScanSettings& settings) {
  const auto depth = relative_depth(path, root);
  if (!depth) return false;
  const auto* limited = std::get_if<usersettings::drop_directories_depth::Limited>(&settings.depth);
  return !limited || *depth <= limited->depth;
}

std::optional<std::string> file_name(std::string_view path) { return utils::file_name(path); }

// The result is rebuilt from components, so "/w//in/a.mp4" gives "/w/in" and "/a" gives "/". The
// root folder has no parent and gives nullopt.
std::optional<std::string> parent(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string("/") : out;
}

// The text after the last dot decides, in lower case: "clip.old.MP4" is looked up as "mp4". Keys
// in settings.extensions must therefore be lower case and without the dot.
std::optional<mf::MediaType> media_type(std::string_view path, const ScanSettings& settings) {
  const auto name = utils::file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string extension = utils::lower_case(utils::utf8_lossy(std::string_view(*name).substr(dot + 1)));
  const auto found = settings.extensions.find(extension);
  if (found == settings.extensions.end()) return std::nullopt;
  return found->second;
}

// Two conditions have to hold: the extension is known, and its media type is among those the
// settings accept.
bool supported(std::string_view path, const ScanSettings& settings) {
  const auto type = media_type(path, settings);
  return type && std::find(settings.drop_media_types.begin(), settings.drop_media_types.end(), *type) !=
                     settings.drop_media_types.end();
}

// ---------------------------------------------------------------- the file system

Result<EntryKind> entry_kind_blocking(const std::string& path, const std::string& root) {
  // The first statx does not follow links, so a link is seen as one. A link to a directory ends up
  // as Other, which keeps the walk from entering it and running in circles. A link whose target is
  // missing counts as Gone, like a missing path.
  struct statx own {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &own) != 0) {
    if (errno == ENOENT) return EntryKind::Gone;
    return fail(errno_error(errno).context("watch-directories-metadata-error path=" + path));
  }
  if (S_ISDIR(own.stx_mode)) return EntryKind::Directory;
  if (S_ISREG(own.stx_mode)) return EntryKind::File;
  if (!S_ISLNK(own.stx_mode)) return EntryKind::Other;
  struct statx target {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &target) != 0) {
    if (errno == ENOENT) return EntryKind::Gone;
    return fail(errno_error(errno).context("watch-directories-symlink-target-error path=" + path));
  }
  if (!S_ISREG(target.stx_mode)) return EntryKind::Other;
  // A planted link must not make the program read a file outside the
  // folder and write its compressed copy into it.
  const auto real_target = resolved(path);
  // The root is resolved as well, because it may itself be reached through a link. If "/w" leads
  // to "/mnt/d", a target at "/mnt/d/a.mp4" would not be under the text "/w".
  const auto real_root = resolved(root);
  if (!real_target || !real_root || !is_under(*real_target, *real_root)) return EntryKind::Other;
  return EntryKind::File;
}

runtime::Task<Result<EntryKind>> entry_kind(std::string path, std::string root) {
  auto read = [path = std::move(path), root = std::move(root)] { return entry_kind_blocking(path, root); };
  co_return co_await runtime::spawn_blocking(std::move(read));
}

// For a link this describes the link itself, not the file it points to, so its size and times are
// the link's own. A missing path is an ordinary answer, Gone; other failures are errors.
Result<SnapshotOrGone> file_snapshot_blocking(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    if (errno == ENOENT) return Gone{};
    return fail(errno_error(errno).context("watch-directories-file-metadata-error path=" + path));
  }
  FileSnapshot snapshot;
  snapshot.identity = identity_of(stx);
  if (stx.stx_mask & STATX_MTIME) snapshot.modified = Timestamp{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  snapshot.size = stx.stx_size;
  snapshot.link = S_ISLNK(stx.stx_mode);
  snapshot.names = stx.stx_nlink;
  return snapshot;
}

runtime::Task<Result<SnapshotOrGone>> file_snapshot(std::string path) {
  auto read = [path = std::move(path)] { return file_snapshot_blocking(path); };
  co_return co_await runtime::spawn_blocking(std::move(read));
}

// Links are followed, so a link with a missing target does not exist here. Any other failure, such
// as a folder that may not be searched, also gives false.
bool exists_blocking(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The walk begins at start, but links and depth are judged against root, so a subfolder can be
// walked alone under the same limits. A folder that cannot be opened or read fails the whole walk,
// while an entry that cannot be examined is put in failed and the walk goes on.
Result<Walked> walk_directory_blocking(const std::string& root, const std::string& start,
                                       const ScanSettings& settings) {
  Walked walked;
  walked.directories.push_back(start);
  std::vector<std::string> stack{start};
  const auto* limited = std::get_if<usersettings::drop_directories_depth::Limited>(&settings.depth);
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) {
      // A folder removed since it was listed is skipped, though it stays in walked.directories.
      if (errno == ENOENT) continue;
      return fail(errno_error(errno).context("watch-directories-read-dir-error path=" + dir));
    }
    while (true) {
      // readdir returns null both at the end and on an error, and errno alone tells them apart. It
      // is cleared before each call because the work on the previous entry may have set it.
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (!entry) {
        if (errno != 0) return fail(errno_error(errno).context("watch-directories-read-dir-entry-error path=" + dir));
        break;
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string path = join(dir, entry->d_name);
      Result<EntryKind> read = entry_kind_blocking(path, root);
      if (!read) {
        walked.failed.emplace_back(std::move(path), std::move(read).error());
        continue;
      }
      const EntryKind kind = *read;
      if (kind == EntryKind::File) {
        if (!utils::is_valid_utf8(path) || !supported(path, settings) || !within_depth(path, root, settings))
          continue;
        struct statx stx {};
        // The file may vanish after its kind was read; that is skipped silently, while other
        // failures are recorded.
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
          if (errno != ENOENT)
            walked.failed.emplace_back(path, errno_error(errno).context("watch-directories-file-metadata-error path=" + path));
          continue;
        }
        std::optional<Timestamp> changed;
        if (stx.stx_mask & STATX_CTIME) changed = Timestamp{stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
        walked.files.push_back({identity_of(stx), std::move(path), changed});
      } else if (kind == EntryKind::Directory) {
        const std::uint64_t depth = relative_depth(path, root).value_or(0);
        walked.directories.push_back(path);
        // A folder at the limit is listed but not opened, since its files would lie too deep. With
        // a limit of 2 under "/w", "/w/a" (depth 1) is opened and "/w/a/b" (depth 2) is not.
        if (!limited || depth < limited->depth) stack.push_back(std::move(path));
      }
    }
  }
  return walked;
}

// The arguments are taken by value and moved into the closure, so the blocking work never refers
// to data the caller may change or free.
runtime::Task<Result<Walked>> walk_directory(std::string root, std::string start, ScanSettings settings) {
  auto walk = [root = std::move(root), start = std::move(start), settings = std::move(settings)] {
    return walk_directory_blocking(root, start, settings);
  };
  co_return co_await runtime::spawn_blocking(std::move(walk));
}

// ---------------------------------------------------------------- own outputs

std::optional<std::string> location_blocking(const std::string& path) {
  // Just the folder is resolved, so the file need not exist yet and a link in the last place keeps
  // its own name. If "/w/out" leads to "/mnt/x", "/w/out/a.mp4" becomes "/mnt/x/a.mp4".
  const std::optional<std::string> name = utils::file_name(path);
  const std::optional<std::string> folder = parent(path);
  if (!name || !folder) return std::nullopt;
  std::optional<std::string> real = resolved(*folder);
  if (!real) return std::nullopt;
  return join(*real, name->c_str());
}

Sighting sight_blocking(const std::vector<std::string>& paths) {
  Sighting out;
  // Outputs share a few folders: each is resolved once.
  std::map<std::string, std::optional<std::string>> folders;
  for (const std::string& path : paths) {
    // A link contributes its own identity and its target's; a plain file contributes the same one
    // twice. An output not yet written has no identity and is known by its location alone.
    if (auto own = identity_at(path, AT_SYMLINK_NOFOLLOW)) out.identities.push_back(*own);
    if (auto target = identity_at(path, 0)) out.identities.push_back(*target);
    const std::optional<std::string> name = utils::file_name(path);
    const std::optional<std::string> folder = parent(path);
    if (!name || !folder) continue;
    auto [at, added] = folders.try_emplace(*folder);
    // A folder that cannot be resolved is remembered as nullopt too, so it is not tried again for
    // the next path.
    if (added) at->second = resolved(*folder);
    if (at->second) out.locations.push_back(join(*at->second, name->c_str()));
  }
  return out;
}

std::optional<FileIdentity> target_identity_blocking(const std::string& path) { return identity_at(path, 0); }

}  // namespace quenlo::features::watchdirectories::scan
