#pragma once
// The writer of the desktop's clipboard, over the shell's pasteboard, and the
// web UI's command that copies a text.
#include <memory>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::shell {
class Pasteboard;
}

namespace quenlo::features::clipboard {

class Handler {
 public:
  // The largest text the web UI may put on the clipboard.
  static constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;

  // Over the pasteboard the shell registered; none: "clipboard-handler-init".
  static Result<std::shared_ptr<Handler>> create(shell::App& app);
  static std::shared_ptr<Handler> managed(const shell::App& app);

  // UTF-8 text, offered as text/plain;charset=utf-8 and as UTF8_STRING (what
  // X programs ask for by default). Context "clipboard-handler-set-text".
  runtime::Task<Result<void>> set_text(std::string text) const;
  // Files by their canonical paths (links resolved; paths that do not
  // resolve are left out), offered as text/uri-list,
  // x-special/gnome-copied-files ("copy") and text/plain. None left: the
  // conversion failure. Context "clipboard-handler-set-file-list".
  runtime::Task<Result<void>> set_file_list(std::vector<std::string> paths) const;

  shell::App& app() const { return *app_; }
  const std::shared_ptr<shell::Pasteboard>& pasteboard() const { return pasteboard_; }

  Handler(shell::App& app, std::shared_ptr<shell::Pasteboard> pasteboard)
      : app_(&app), pasteboard_(std::move(pasteboard)) {}

 private:
  shell::App* app_;
  std::shared_ptr<shell::Pasteboard> pasteboard_;
};

// "file://" and the path, every byte but unreserved ones and "/" escaped.
std::string file_uri(const std::string& path);

namespace commands {
// Null once written; a failure is reported as
// "feature-clipboard-write-text-error" and answered with its text.
runtime::Task<Result<void>> write_text(std::string text, std::shared_ptr<Handler> handler);
}  // namespace commands

}  // namespace quenlo::features::clipboard
