#pragma once
// The web UI's file-system commands: create a directory, remove a file or a
// directory, list a directory. Paths come from outside and must be absolute;
// the work runs on the blocking pool. Failures are reported to the analytics
// tracker and returned.
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::corvane::commands {

// One listed entry; the flags describe the entry itself, links not followed.
struct CorvaneFsDirEntry {
  std::string name;  // the file name, invalid UTF-8 replaced by U+FFFD
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
  bool operator==(const CorvaneFsDirEntry&) const = default;
};

template <class = void>
auto describe(codec::of<CorvaneFsDirEntry>) {
  return codec::record("CorvaneFsDirEntry", codec::field("name", &CorvaneFsDirEntry::name),
                       codec::field("isFile", &CorvaneFsDirEntry::is_file),
                       codec::field("isDirectory", &CorvaneFsDirEntry::is_directory),
                       codec::field("isSymlink", &CorvaneFsDirEntry::is_symlink));
}

// Recursive: with every missing parent, an existing directory being success.
// Otherwise exactly this directory, which must not exist yet.
runtime::Task<Result<void>> fs_mkdir(std::string path, bool recursive, shell::App& app);

// A missing path is success. A directory goes with its contents when
// `recursive`, otherwise only when empty; anything else (links included,
// whatever they point to) is unlinked.
runtime::Task<Result<void>> fs_remove(std::string path, bool recursive, shell::App& app);

// The entries in the order the system returns them, without "." and "..".
runtime::Task<Result<std::vector<CorvaneFsDirEntry>>> fs_read_dir(std::string path, shell::App& app);

}  // namespace quenlo::corvane::commands
