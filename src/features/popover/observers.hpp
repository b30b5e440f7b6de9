#pragma once
// What shows and hides the popover by itself while automatic showing is on:
// the listener of the popover files' combined state, and the inputs of the
// global drag and of the pointer over the panel, each turned into a
// visibility event (auto_hide.hpp). Managed state.
//
// The inputs come in through feed(). At merge time the drag-and-drop
// manager's monitor feeds the drags (see spawn_drag_feed) and the mouse-events
// mediator's "popover-manager" subscriber the pointer.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "error/error.hpp"
#include "features/popover/auto_hide.hpp"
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
  // For tests: activations fail ("popover-activation-refused") while set.
  void refuse_activation_for_tests(bool refused);

  // One input: a drag tells the web UI, then each input's rule runs on a
  // task of its own. Dropped while inactive.
  void feed(Input input);
  // The combined state of the popover's files: a completed one hides later.
  void on_combined_state(std::string_view payload);

 private:
  void spawn_event(auto_hide::VisibilityEvent event);

  shell::App& app_;
  const std::shared_ptr<auto_hide::Panel> panel_;
  const SettingsSource settings_;
  mutable std::mutex mutex_;
  bool active_ = false;
  bool refused_ = false;
  std::optional<shell::ListenerId> listener_;
};

// The settings the rules read, from the user-settings store.
Observers::SettingsSource user_settings_source(const shell::App& app);

}  // namespace quenlo::features::popover::observers
