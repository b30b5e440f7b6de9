#pragma once
// What shows and hides the popover by itself while automatic showing is on:
// the listener of the popover files' combined state, and the inputs of the
// global drag and of the pointer over the panel, each turned into a
// visibility event (auto_hide.hpp). Managed state.
//
// The inputs come in through feed(): the drags from the drag-and-drop
// manager's subscription, the pointer from the mouse-events mediator's
// "popover-manager" subscriber, both made by the first activation.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "features/popover/auto_hide.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace quenlo::features::popover::observers {

inline constexpr const char* kGlobalDragndropStateEvent = "global-dragndrop-state";

enum class Input : std::uint8_t {
  Hovered,       // the pointer entered the panel
  Unhovered,     // and left it
  DragActive,    // supported files are being dragged
  DragInactive,  // the drag ended, or what is dragged does not count
};

class Observers : public std::enable_shared_from_this<Observers> {
 public:
  using SettingsSource = std::function<runtime::Task<auto_hide::Settings>()>;

  // The app and the panel outlive the observers.
  Observers(shell::App& app, std::shared_ptr<auto_hide::Panel> panel, SettingsSource settings);

  // Both idempotent: one combined-state listener at most, however often.
  Result<void> activate();
  Result<void> deactivate();
  bool active() const;
  shell::App& app() const { return app_; }
  // For tests: activations fail ("popover-activation-refused") while set.
  void refuse_activation_for_tests(bool refused);

  // One input: a drag tells the web UI, then each input's rule runs on a
  // task of its own. Dropped while inactive.
  void feed(Input input);
  // The combined state of the popover's files: a completed one hides later.
  void on_combined_state(std::string_view payload);

 private:
  void spawn_event(auto_hide::VisibilityEvent event);
  // The global drags and the pointer over the panel, each subscribed once.
  Result<void> start_drags();
  void start_pointer();

  shell::App& app_;
  const std::shared_ptr<auto_hide::Panel> panel_;
  const SettingsSource settings_;
  mutable std::mutex mutex_;
  bool active_ = false;
  bool refused_ = false;
  std::optional<shell::ListenerId> listener_;
  bool drags_subscribed_ = false;
  bool pointer_subscribed_ = false;
};

// A message of the drag-and-drop manager's monitor: a drag that ended, or
// the paths being dragged and whether Alt (the Option key) is held.
struct DragMessage {
  std::optional<std::vector<std::string>> paths;  // none: the drag ended
  bool option_held = false;
  // Dragged from outside our windows: files, whose paths were not read.
  bool paths_unread = false;
};
// The most dragged paths a message is read for; the rest are not looked at.
inline constexpr std::size_t kMaxDraggedPaths = 4096;

// What a drag message means: active when supported media files are dragged
// (and Alt is held, where require_option_to_show_dropzone asks for it). A
// failed filter is reported as "popover-observer-drag-supported-files-filter-error".
runtime::Task<Input> drag_input(const shell::App& app, DragMessage message);

// The settings the rules read, from the user-settings store.
Observers::SettingsSource user_settings_source(const shell::App& app);

}  // namespace quenlo::features::popover::observers
