#pragma once
// Where the headless IPC socket lives, and the checks that keep it private.
#include <filesystem>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::shell::headless {

inline constexpr std::string_view socket_file_name = "ipc.sock";
// flock()ed by the live instance for as long as it serves the socket.
inline constexpr std::string_view lock_file_name = "instance.lock";

// $QUENLO_IPC_DIR when set; else $XDG_RUNTIME_DIR/com.quenlo; else a
// directory of our own, com.quenlo-<uid> under $TMPDIR (or /tmp). Relative
// values are ignored, as the XDG rules say.
std::filesystem::path ipc_directory_from_env();

// Creates `dir` with mode 0700 when it is missing (its parent must exist),
// then checks that it is a real directory (not a link) owned by this user
// with no access for group or others. Refuses it otherwise.
Result<void> prepare_private_dir(const std::filesystem::path& dir);

}  // namespace quenlo::shell::headless
