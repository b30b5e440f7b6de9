#pragma once
// Removing all of the user's data: the directories to delete and the script
// that deletes them once the application has ended. The application never
// deletes a directory itself; it writes the script, starts it, and arms it
// with a marker file only when the rest of the clean-up succeeded. An
// unarmed script removes itself after its wait and deletes nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config/fwd.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"
#include "shell/run_events.hpp"

namespace quenlo::features::settings::cleanup {

// The exit code that ends the application without the quit confirmation.
inline constexpr int kQuitExitCode = shell::kOwnQuitExitCode;

// An application directory until it is resolved: a placeholder, so that one
// set over it drops nothing.
inline Result<std::string> unresolved() {
  Result<std::string> placeholder = fail("unresolved");
  ignore_error(placeholder, "a placeholder the resolution replaces");
  return placeholder;
}

// The directories of the user and the system that are never deleted, and
// the application's own, as this machine names them.
struct Directories {
  std::optional<std::string> home;
  std::optional<std::string> user_data;    // $XDG_DATA_HOME
  std::optional<std::string> user_cache;   // $XDG_CACHE_HOME
  std::optional<std::string> user_config;  // $XDG_CONFIG_HOME
  std::optional<std::string> temp;
  Result<std::string> app_local_data = unresolved();
  Result<std::string> app_cache = unresolved();
  Result<std::string> app_config = unresolved();
};
// From the environment (the XDG defaults when a variable is unset or relative).
Directories system_directories();

// The ordered list to delete: the application's data, cache and
// configuration directories, the package directory and a logging directory
// inside them; never a protected directory, nothing twice, nothing under
// another entry. Fails under "settings-cleanup-resolve-paths".
Result<std::vector<std::string>> resolve_paths(const corvane::config::models::QuenloConfig& config,
                                               const Directories& dirs);

// Bounds of the look through what is to be removed.
inline constexpr std::size_t kMaxCheckedEntries = 500000;
inline constexpr std::size_t kMaxCheckedDepth = 256;

// What the armed script deletes, in order, checked as it stands now. A
// directory goes whole; one that is a link to a directory gives the
// program's own entries in its target, then the link itself; links further
// in are never followed. The autostart entry goes unless a directory holds
// its name. Fails under "settings-cleanup-check-paths" when something of the
// program's would stay: an entry this process may not remove, a file system
// mounted inside, a known entry that links elsewhere, or more than the bounds.
Result<std::vector<std::string>> plan_removal(const corvane::config::models::QuenloConfig& config,
                                              const Directories& dirs, const std::vector<std::string>& directories,
                                              const std::optional<std::string>& autostart_entry);

// 'path' with every apostrophe written as '\''; "settings-cleanup-path-to-str
// path=" for a path that is not UTF-8.
Result<std::string> shell_single_quote(std::string_view path);

// The program's private runtime directory ($XDG_RUNTIME_DIR/com.quenlo, else
// com.quenlo-<uid> under $TMPDIR or /tmp), created 0700 when missing and
// refused unless it is a real directory of this user closed to others.
Result<std::filesystem::path> private_runtime_dir();

// 16 letters and digits, uniform.
std::string random_id();

class CleanupScript {
 public:
  // The script and marker named by `id` in `dir`, for the process `parent_pid`.
  CleanupScript(const std::filesystem::path& dir, std::string_view id, std::vector<std::string> paths,
                std::int32_t parent_pid);

  const std::filesystem::path& script_path() const { return script_path_; }
  const std::filesystem::path& marker_path() const { return marker_path_; }

  Result<std::string> render() const;
  // A new file of mode 0700 (never an existing file or a link).
  Result<void> write() const;
  // /bin/sh with the script as its only argument, in a session of its own,
  // on the null device, with no other descriptor; not waited for.
  Result<void> spawn() const;
  // Creates the marker (never over an existing file or a link).
  Result<void> arm() const;

 private:
  std::filesystem::path script_path_;
  std::filesystem::path marker_path_;
  std::vector<std::string> paths_;
  std::int32_t parent_pid_;
};

// Sleeps 250 ms, then ends the application with kQuitExitCode.
runtime::Task<void> quit_after_delay(shell::App& app);

}  // namespace quenlo::features::settings::cleanup
