#pragma once
// The application's file-system helpers. Paths are UTF-8 text in and out, and
// every failure names the operation and the path it was applied to, with the
// system error as its cause.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::corvane::path {

// The system's message for an error number, worded as every file helper
// words it: "No such file or directory (os error 2)".
Error os_error(int err);

// The application's own directories (XDG base directories + "com.quenlo").
enum class BaseDirectory {
  AppData,       // $XDG_DATA_HOME, default ~/.local/share
  AppLocalData,  // the same directory as AppData on Linux
  AppCache,      // $XDG_CACHE_HOME, default ~/.cache
  AppConfig,     // $XDG_CONFIG_HOME, default ~/.config
};

// Components joined by "/"; an absolute component replaces what came before.
Result<std::string> join_string(std::initializer_list<std::string_view> components);
Result<std::string> join_string(std::span<const std::string> components);

// `relative` under the base directory (an absolute `relative` stands alone).
Result<std::string> resolve_string(std::string_view relative, BaseDirectory base);

// The last component without its last extension: "clip.final.mp4" gives
// "clip.final", ".profile" gives "", and a path without a last component "".
std::string file_stem_string(std::string_view path);

// Moves the item to the user's Trash.
Result<void> move_to_trash(std::string_view path);
// The same, only while no other descriptor has the file open: a write lease
// is held over the move, so that an open meanwhile waits until it is done.
// An open file stays and fails with "file-open-elsewhere"; one whose openers
// cannot be told (a file system without leases, a file of another user) with
// "file-open-check-error" over the cause.
Result<void> move_unopened_to_trash(std::string_view path);

// The file operations as plain blocking calls; tasks run them on the blocking pool.
namespace blocking {

// False for a missing path or a dangling link; an error when existence
// cannot be determined (e.g. a parent without search permission).
Result<bool> exists(std::string_view path);
// A missing directory is an error; a symbolic link is removed, not followed.
Result<void> remove_dir_all(std::string_view path);
// A missing file is an error.
Result<void> remove_file(std::string_view path);
// Creates missing parents; an existing directory is success.
Result<void> create_dir_all(std::string_view path);
// Replaces an existing destination file, as rename(2) does.
Result<void> rename(std::string_view from, std::string_view to);
// Follows links; only regular files have a size here.
Result<std::uint64_t> file_size(std::string_view path);
// Any of the execute bits (0o111); not whether this user may execute it.
Result<bool> is_executable_file(std::string_view path);
// The whole file, which must be UTF-8.
Result<std::string> read_text(std::string_view path);

// A write lease on a regular file: while it is held, no other descriptor has
// the file open, and an open elsewhere waits until it is released. Taking it
// fails as move_unopened_to_trash says.
class SoleAccess {
 public:
  static Result<SoleAccess> take(std::string_view path);
  SoleAccess(SoleAccess&& other) noexcept;
  SoleAccess& operator=(SoleAccess&&) = delete;
  ~SoleAccess();

 private:
  explicit SoleAccess(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace blocking

}  // namespace quenlo::corvane::path
