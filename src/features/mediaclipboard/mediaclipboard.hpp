#pragma once
// The media clipboard: what the clipboard holds handed to the queue (the
// paste command), and the settings of the outputs it gets back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::clipboard {
class Handler;
}
namespace quenlo::features::mf {
class Handler;
}
namespace quenlo::features::usersettings::storage {
class Storage;
}

namespace quenlo::features::mediaclipboard {

// Milliseconds since the epoch; tests give their own.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now_ms();

struct MonitorState;

class Handler {
 public:
  struct Parts {
    std::shared_ptr<clipboard::Handler> clipboard;
    std::shared_ptr<mf::Handler> media;
    std::shared_ptr<usersettings::storage::Storage> user_settings;
    Clock clock = &system_now_ms;
  };
  Handler(shell::App& app, Parts parts);
  static std::shared_ptr<Handler> managed(const shell::App& app);

  shell::App& app() const { return *app_; }
  const Parts& parts() const { return parts_; }
  const std::shared_ptr<MonitorState>& monitor() const { return monitor_; }

  // "clipboard_auto_compression_enabled"; false when unset or unreadable.
  runtime::Task<bool> get_auto_compression_enabled() const;

 private:
  shell::App* app_;
  Parts parts_;
  std::shared_ptr<MonitorState> monitor_;
};

// The clipboard's files added to the queue as the application menu adds
// them, without starting. A failure is reported as
// "app-paste-handle-files-error" and shown in the web UI
// ("macos-app-paste-files-error", its causes one per line).
runtime::Task<void> paste(std::shared_ptr<Handler> handler);

namespace commands {
runtime::Task<Result<bool>> get_enabled(std::shared_ptr<Handler> handler);
runtime::Task<Result<bool>> set_enabled(bool enabled, std::shared_ptr<Handler> handler);
runtime::Task<Result<bool>> get_clipboard_source_output_files_to_clipboard_on_complete_enabled(
    std::shared_ptr<Handler> handler);
runtime::Task<Result<bool>> set_clipboard_source_output_files_to_clipboard_on_complete_enabled(
    bool enabled, std::shared_ptr<Handler> handler);
// The user setting that runs the monitor: stored, then applied; a monitor
// that does not start puts the previous value back. Every failure is
// reported as "clipboard-auto-compression-update-error".
runtime::Task<Result<bool>> get_clipboard_auto_compression_enabled(std::shared_ptr<Handler> handler);
runtime::Task<Result<bool>> set_clipboard_auto_compression_enabled(bool enabled, std::shared_ptr<Handler> handler);
}  // namespace commands

// At start: the monitor runs when the setting is on; a failure is reported as
// "clipboard-auto-compression-init-error".
runtime::Task<void> init_monitor(std::shared_ptr<Handler> handler);

}  // namespace quenlo::features::mediaclipboard
