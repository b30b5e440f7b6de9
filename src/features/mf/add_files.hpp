#pragma once
// Adding files to the queue: what each handed-in path became, and the files
// the system asked the application to open before the queue existed.
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "features/mf/input_file.hpp"
#include "runtime/task.hpp"

namespace quenlo::shell {
class App;
}

namespace quenlo::features::mf {

class Handler;

// ---------------------------------------------------------------- FileAddStatus

namespace add_status {
struct Added {
  std::string id;
  bool operator==(const Added&) const = default;
};
inline auto describe(codec::of<Added>) { return codec::record("Added", codec::field("id", &Added::id)); }
// A record with this path is queued already; id is that record's.
struct AlreadyExists {
  std::string id;
  bool operator==(const AlreadyExists&) const = default;
};
inline auto describe(codec::of<AlreadyExists>) {
  return codec::record("AlreadyExists", codec::field("id", &AlreadyExists::id));
}
struct Skipped {
  std::string reason;  // "file-extension-missing" or "media-type-unknown"
  bool operator==(const Skipped&) const = default;
};
inline auto describe(codec::of<Skipped>) {
  return codec::record("Skipped", codec::field("reason", &Skipped::reason));
}
}  // namespace add_status

using FileAddStatus = std::variant<add_status::Added, add_status::AlreadyExists, add_status::Skipped>;

namespace add_status {
inline auto describe(codec::of<FileAddStatus>) {
  return codec::tagged("type", "FileAddStatus", codec::variant<Added>("Added"),
                       codec::variant<AlreadyExists>("AlreadyExists"), codec::variant<Skipped>("Skipped"));
}
}  // namespace add_status

// By the path of each supported file.
using FileAddStatusMap = std::map<std::string, FileAddStatus>;

// Whether some file was added or found queued already.
bool any_file_accepted(const FileAddStatusMap& statuses);

// ---------------------------------------------------------------- deferred files

// Keeps the files opened before the queue existed; set once per run. When it
// was set already, the files come back to the caller.
std::optional<std::vector<InputFile>> deferred_files_init(std::vector<InputFile> files);

// Adds the deferred files, if any, as opened with the application; a failure
// is reported and shown to the user. The files stay kept.
runtime::Task<void> handle_deferred_files(std::shared_ptr<Handler> handler);

}  // namespace quenlo::features::mf
