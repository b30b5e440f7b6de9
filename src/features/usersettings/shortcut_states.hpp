#pragma once
// Which global shortcut is registered for each of the three actions. Each
// action has its own managed type of the same shape: a shared cell holding
// the registered shortcut, if any. Copies share the cell, so the managed
// state, the service and the key-event handler see one value.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quenlo::features::usersettings {

struct RegisteredShortcut {
  // The shortcut as the parser prints it back; also the stored text.
  std::string text;
  // The hotkey id the global-shortcut service reports with each key event.
  std::uint32_t id = 0;
  bool operator==(const RegisteredShortcut&) const = default;
};

namespace shortcut {

class RuntimeCell {
 public:
  RuntimeCell() : cell_(std::make_shared<Cell>()) {}

  std::optional<RegisteredShortcut> get() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->registered;
  }
  // Puts `next` in place and answers what was there.
  std::optional<RegisteredShortcut> replace(std::optional<RegisteredShortcut> next) const {
    std::lock_guard lock(cell_->mutex);
    std::swap(cell_->registered, next);
    return next;
  }

 private:
  struct Cell {
    std::mutex mutex;
    std::optional<RegisteredShortcut> registered;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace shortcut

namespace show_main_window_shortcut {
class RuntimeState : public shortcut::RuntimeCell {};
}  // namespace show_main_window_shortcut

namespace show_popover_shortcut {
class RuntimeState : public shortcut::RuntimeCell {};
}  // namespace show_popover_shortcut

namespace toggle_main_window_always_on_top_shortcut {
class RuntimeState : public shortcut::RuntimeCell {};
}  // namespace toggle_main_window_always_on_top_shortcut

}  // namespace quenlo::features::usersettings
