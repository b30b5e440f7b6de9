#pragma once
// The shared data writer: puts "quenlo.json" in the local data directory for
// readers outside the application, replacing the file whole (temporary file,
// flush, rename) and only when its text changes. Writes never overlap.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::shareddata {

inline constexpr std::string_view kDocumentFileName = "quenlo.json";

class Writer {
 public:
  Writer(const shell::App& app, std::string path) : app_(&app), path_(std::move(path)) {}
  // The document in the local data directory; "shared-data-file-path-resolve" on failure.
  static Result<std::shared_ptr<Writer>> create(const shell::App& app);
  static std::shared_ptr<Writer> managed(const shell::App& app);

  // Writes `text` unless the last text written or found equals it, or the
  // file already holds it.
  runtime::Task<Result<void>> write(std::string text);

  const std::string& path() const { return path_; }

 private:
  const shell::App* app_;
  std::string path_;
  runtime::AsyncMutex mutex_;
  std::optional<std::string> last_written_;  // guarded by mutex_
};

namespace detail {
// The blocking part of a write: compare with the file, then replace it.
// True when the file already held the text.
Result<bool> replace_file(const std::string& path, const std::string& text);
}  // namespace detail

}  // namespace quenlo::features::shareddata
