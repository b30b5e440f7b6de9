#pragma once
// Tries to read each newly added file at once, so that a refusal by the
// system's privacy protection becomes a Full Disk Access request now instead
// of a failed job later. The system's answer decides; no place is assumed
// protected.
#include <functional>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mf::protected_files_access {

// Opens the file for reading and reads at most one byte: 0, or the system's
// error number. Tests put their own in its place.
using Opener = std::function<int(const std::string& path)>;
int open_and_read_one_byte(const std::string& path);

// Starts `probe` on the runtime and returns at once.
void spawn_probe(std::vector<std::string> paths, shell::App& app, Opener opener = open_and_read_one_byte);

// Probes the paths one after another on the blocking pool. Refusals (EPERM)
// raise one "FULL_DISK_ACCESS_REQUIRED" notice listing them sorted and
// without duplicates; any other failure is reported and the probe goes on.
runtime::Task<void> probe(std::vector<std::string> paths, shell::App& app, Opener opener);

}  // namespace quenlo::features::mf::protected_files_access
