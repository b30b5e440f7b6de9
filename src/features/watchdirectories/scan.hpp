#pragma once
// What the watched-directories runtime reads of the file system: an entry's
// kind, a file's snapshot (who it is, when it changed, how big it is), the
// walk of a directory within the depth limit, and the path rules that place
// a path under its watched root.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "features/mf/supported_files.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::watchdirectories::scan {

struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  auto operator<=>(const Timestamp&) const = default;
};

// Who a file is: its device and inode, and its birth time where the file
// system keeps one, so that a new file given a freed inode number is not
// taken for the file that had it.
struct FileIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<Timestamp> birth;
  auto operator<=>(const FileIdentity&) const = default;
};

struct FileSnapshot {
  std::optional<FileIdentity> identity;
  std::optional<Timestamp> modified;
  std::uint64_t size = 0;
  // The entry is a symbolic link, or a name of a file that has others: no
  // writer made it here, so none will close it.
  bool link = false;
  std::uint64_t names = 1;
  bool operator==(const FileSnapshot&) const = default;
};

struct Gone {};
using SnapshotOrGone = std::variant<FileSnapshot, Gone>;

struct ScannedFile {
  std::optional<FileIdentity> identity;
  std::string path;
  // When the file last changed, its name or its metadata included.
  std::optional<Timestamp> changed = std::nullopt;
};

enum class EntryKind : std::uint8_t { File, Directory, Gone, Other };

// Read at every reload and every settle pass.
using ScanSettings = mf::supported_files::Settings;

// ---- path rules (no file-system access)
// The path's components, empty ones and "." left out.
std::vector<std::string_view> components(std::string_view path);
// Whether `root`'s components begin `path`'s.
bool is_under(std::string_view path, std::string_view root);
// Of the roots that hold `path`, the one with the most components; on a tie
// the later one.
std::optional<std::string> watched_root(std::string_view path, const std::vector<std::string>& roots);
// Components after the root's; none when the path is not under it.
std::optional<std::uint64_t> relative_depth(std::string_view path, std::string_view root);
bool within_depth(std::string_view path, std::string_view root, const ScanSettings& settings);
// The text after the last "." of the file name, lower-cased, looked up; a
// name without "." has none.
std::optional<mf::MediaType> media_type(std::string_view path, const ScanSettings& settings);
bool supported(std::string_view path, const ScanSettings& settings);
// The file name, when there is one.
std::optional<std::string> file_name(std::string_view path);
std::optional<std::string> parent(std::string_view path);

// ---- the file system; blocking forms and the forms run on the blocking pool
// The entry's own kind; a link is a file when it resolves to a regular file
// inside the resolved root, otherwise Other (Gone when its target is missing).
Result<EntryKind> entry_kind_blocking(const std::string& path, const std::string& root);
runtime::Task<Result<EntryKind>> entry_kind(std::string path, std::string root);
// From the entry's own metadata; a link is not followed.
Result<SnapshotOrGone> file_snapshot_blocking(const std::string& path);
runtime::Task<Result<SnapshotOrGone>> file_snapshot(std::string path);
// Whether anything is there, following links.
bool exists_blocking(const std::string& path);

struct Walked {
  std::vector<ScannedFile> files;
  std::vector<std::string> directories;
  // Entries whose kind or metadata could not be read; the walk went on.
  std::vector<std::pair<std::string, Error>> failed;
};
// Depth is measured from `root`; the walk begins at `start`, which is listed
// first among the directories. Only supported files within depth are listed.
// A directory that cannot be listed ends the walk; an entry that cannot be
// read is left out and told in `failed`.
Result<Walked> walk_directory_blocking(const std::string& root, const std::string& start, const ScanSettings& settings);
runtime::Task<Result<Walked>> walk_directory(std::string root, std::string start, ScanSettings settings);

// ---- the program's own outputs, by identity and by location
// Where a path is once the links of its folder are resolved: the folder's
// real path and the name. None when the folder cannot be resolved.
std::optional<std::string> location_blocking(const std::string& path);

// What the given output paths are: the identities of those that exist (the
// entry itself and, for a link, its target) and the locations of all.
struct Sighting {
  std::vector<FileIdentity> identities;
  std::vector<std::string> locations;
};
Sighting sight_blocking(const std::vector<std::string>& paths);

// The identity of what the path leads to, links followed.
std::optional<FileIdentity> target_identity_blocking(const std::string& path);

}  // namespace quenlo::features::watchdirectories::scan
