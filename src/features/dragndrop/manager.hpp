#pragma once
// The drag-and-drop manager: drags that any program starts on the desktop,
// counted by the drag selection's changes, told to one subscriber (the
// popover's drag observer) as FilesDragged when a drag offers files and
// DragEnded at every release of the left button.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "platform/input_monitor.hpp"
#include "runtime/channel.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::dragndrop {

struct FilesDragged {
  // The drag's data is never taken outside our windows: always empty here.
  std::vector<std::string> paths;
  bool option_held = false;
  bool operator==(const FilesDragged&) const = default;
};
struct DragEnded {
  bool operator==(const DragEnded&) const = default;
};
using DragndropMessage = std::variant<FilesDragged, DragEnded>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using MonitorStarter = std::function<Result<std::shared_ptr<platform::InputMonitor>>(platform::InputMonitorHandlers)>;

  // Inactive; `start_monitor` makes the global monitor at each activation.
  static std::shared_ptr<Manager> create(shell::App& app,
                                         MonitorStarter start_monitor = platform::start_x11_input_monitor);
  ~Manager();

  // The one subscriber's messages from now on, each waiting for room
  // (capacity one), in the order they happened. A new subscription closes
  // the previous one's channel.
  runtime::Receiver<DragndropMessage> subscribe();

  // Starts the monitor: the present count becomes the current one, the
  // empty one 0. Already active: nothing. Without X11 the failure is
  // returned (and reported once per process as "dragndrop-input-monitor-unavailable").
  Result<void> activate();
  // Stops the monitor; the counts stay. Not active:
  // "macos-dragndrop manager state remove-monitor-error".
  Result<void> deactivate();
  bool is_active() const;
#ifdef QUENLO_TEST_BUILD
  // Tests see every message as it is sent, whoever subscribes.
  void set_test_tap(std::function<void(const DragndropMessage&)> tap);
#endif

  // The drag selection's present count becomes the current one; the empty
  // one is cleared.
  Result<void> sync_current_change_count();

  // The monitor's notices (public for tests).
  void on_drag(const platform::DragNotice& notice);
  void on_left_button_pressed();
  void on_left_button_released();

  // Unset reads as 0.
  std::int64_t current_change_count() const;
  std::int64_t empty_change_count() const;

 private:
  Manager(shell::App& app, MonitorStarter start_monitor);
  std::int64_t present_count() const;
  void send(DragndropMessage message);

  shell::App& app_;
  const MonitorStarter start_monitor_;
  mutable std::mutex monitor_mutex_;
  std::shared_ptr<platform::InputMonitor> monitor_;
  // The count last seen, kept while no monitor runs.
  std::int64_t last_count_ = 0;
  mutable std::mutex current_mutex_;
  std::optional<std::int64_t> current_;
  mutable std::mutex empty_mutex_;
  std::optional<std::int64_t> empty_;
  // Messages wait here, in order, for the one task that hands them on.
  std::mutex out_mutex_;
  runtime::UnboundedSender<DragndropMessage> out_;
#ifdef QUENLO_TEST_BUILD
  std::function<void(const DragndropMessage&)> test_tap_;
#endif
  std::shared_ptr<std::mutex> subscriber_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<runtime::Sender<DragndropMessage>>> subscriber_ =
      std::make_shared<std::optional<runtime::Sender<DragndropMessage>>>();
};

// The manager registered in the managed state, if any.
std::shared_ptr<Manager> managed_manager(const shell::App& app);

namespace commands {
// Null; with a manager its present count becomes the current one. A failure
// is reported as "feature-dragndrop-sync-current-change-count-error" and
// answered with its text.
runtime::Task<Result<void>> sync_current_change_count(shell::App& app);
}  // namespace commands

}  // namespace quenlo::features::dragndrop
