#pragma once
// Paths compared as files: one spelling per path at the door, and one file
// however it is reached.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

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

// The same spelling once normalised, or the same file on disk.
bool same_file(const std::string& a, const std::string& b);

}  // namespace quenlo::features::mf::file_paths
