/*
 * Handles paths as text, by dropping components that change nothing, and as files, by device and
 * inode. same_file tries the text first and asks the file system only when the spellings differ.
 * file_entries looks up many paths through one descriptor per directory. Failed lookups come back
 * as empty ids, not as errors.
 */
#include "features/mf/file_paths/file_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

namespace quenlo::features::mf::file_paths {

// "/a//./b/" becomes "/a/b", "//" becomes "/", and both "" and "./" become ".".
std::string lexically_normal(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    // Must stop here: npos + 1 wraps to 0, so nothing would be removed and the loop would not end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

// Purely textual: the root is its own parent, and "a/.." gives "a".
std::string parent_of(std::string_view path) {
  const std::string normal = lexically_normal(path);
  const auto slash = normal.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return normal.substr(0, slash);
}

std::string name_of(std::string_view path) { return std::string(name_view(path)); }

// The result points into the caller's text and must not outlive it. For "a/b/./" the loop strips
// "/", then ".", then "/" again, and returns "b".
std::string_view name_view(std::string_view path) {
  // Read before the loop, which may cut the path down to nothing.
  const bool absolute = path.starts_with('/');
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (part == ".") {
      path.remove_suffix(1);
      continue;
    }
    if (!part.empty()) return part;
    // Nothing but "/" and ".": the root has no name, the current directory is ".".
    return absolute ? std::string_view() : std::string_view(".");
  }
}

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A status does not tell how its path was reached, so through_link starts false.
FileStamp stamp_of(const struct ::stat& status) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{FileId{status.st_dev, status.st_ino},
                   status.st_mode,
                   status.st_uid,
                   status.st_gid,
                   status.st_size,
                   ns(status.st_mtim),
                   ns(status.st_ctim),
                   false};
}

std::vector<Entry> file_entries(const std::vector<std::string_view>& paths) {
  // Sized up front so results land by index, whatever order the directories are visited in.
  std::vector<Entry> out(paths.size());
  // Not followed first: a plain file costs one lookup, a link two.
  auto read = [&out](std::size_t i, int directory, const std::string& name) {
    struct stat st {};
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      out[i].link = true;
      // A dangling link keeps link = true with no id.
      if (::fstatat(directory, name.c_str(), &st, 0) != 0) return;
    }
    out[i].id = FileId{st.st_dev, st.st_ino};
  };
  // A directory to the paths in it; a path whose last part is no plain name
  // is looked up whole.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_directory;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (slash == std::string_view::npos || name.empty() || name == "." || name == "..") {
      read(i, AT_FDCWD, std::string(path));
      continue;
    }
    // For "/b" the slash is at 0, and one character is kept so that the directory is "/" rather
    // than empty.
    by_directory[path.substr(0, slash == 0 ? 1 : slash)].push_back(i);
  }
  for (const auto& [directory, members] : by_directory) {
    // O_PATH needs no read permission on the directory itself.
    const int fd = ::open(std::string(directory).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    for (const std::size_t i : members) read(i, fd, std::string(paths[i].substr(paths[i].rfind('/') + 1)));
    ::close(fd);
  }
  return out;
}

bool same_file(const std::string& a, const std::string& b) {
  if (lexically_normal(a) == lexically_normal(b)) return true;
  const auto first = file_id(a);
  // Testing first keeps two failed lookups, both nullopt, from comparing as the same file.
  return first && first == file_id(b);
}

}  // namespace quenlo::features::mf::file_paths
