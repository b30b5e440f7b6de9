#pragma once
// Paths compared as files: one spelling per path at the door, and one file
// however it is reached.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::features::mf::file_paths {

// "." components, repeated "/" and a trailing "/" removed. ".." stays: only
// the file system knows where it leads when a link is on the way.
std::string lexically_normal(std::string_view path);

// The parent of a path normalised as above: "/" for a top-level name, "."
// for a bare name.
std::string parent_of(std::string_view path);
// The last component of a path normalised as above.
std::string name_of(std::string_view path);
// The same, as a view into `path`: asked of every listed path per name.
std::string_view name_view(std::string_view path);

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The file a path leads to, links followed; none when it cannot be read.
std::optional<FileId> file_id(const std::string& path);
// What a path leads to, and whether its last part is a link (its file may
// then change where the path's own directory hears nothing).
struct Entry {
  std::optional<FileId> id;
  bool link = false;
  bool operator==(const Entry&) const = default;
};
// The same for many paths, in their order. Each directory is walked to once
// and its files are looked up in it: a long list of paths in a few folders
// costs one lookup of a name each, not one walk of every path.
std::vector<Entry> file_entries(const std::vector<std::string_view>& paths);

// What a file's metadata says of it. Equal stamps: the same file, neither
// written nor given other permissions or owners in between (each of these
// moves its change time).
struct FileStamp {
  FileId id;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // The path itself is a link: its file may change where no watch on the
  // path's directory hears it.
  bool through_link = false;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct ::stat& status);

// The same spelling once normalised, or the same file on disk.
bool same_file(const std::string& a, const std::string& b);

}  // namespace quenlo::features::mf::file_paths
