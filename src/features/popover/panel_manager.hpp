#pragma once
// The popover's manager: every show, hide, toggle and resize of the panel,
// done on the main thread; why the panel is up (the visibility state); the
// pending delayed hide; and the verification that follows an automation
// show. Managed state, also as the Manager other features ask.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "features/popover/auto_hide.hpp"
#include "features/popover/clock.hpp"
#include "features/popover/manager.hpp"
#include "shell/window.hpp"

namespace quenlo::features::popover::manager {

inline constexpr std::chrono::milliseconds kVerifyResizeAfter{50};
inline constexpr std::chrono::milliseconds kVerifyCheckAfter{260};

class PanelManager final : public Manager,
                           public auto_hide::Panel,
                           public std::enable_shared_from_this<PanelManager> {
 public:
  // Whether the media files hold files of the popover's sources (only those
  // whose job is queued, pending or running, when asked).
  using PopoverFiles = std::function<Result<bool>(bool only_busy)>;

  // The app outlives the manager.
  static std::shared_ptr<PanelManager> create(shell::App& app, std::shared_ptr<clock::Clock> clock,
                                              PopoverFiles popover_files);
  static std::shared_ptr<PanelManager> managed(const shell::App& app);

  void show() override;
  void activate_with_target_size(VisibilityChange change, ShowOrigin origin, bool hide_immediately) override;
  void resize_to_target_size() override;
  Result<VisibilityState> get_visibility_state() const override;
  Result<void> set_visibility_state(VisibilityState state) override;
  void request_visible() override;
  bool is_requested() const;

  void show_empty_on_main_thread();
  // Cancels the pending hide, then hands the update to the main thread
  // without waiting; a refused hand-over is reported.
  void activate_on_main_thread(VisibilityChange change, ShowOrigin origin, bool hide_immediately,
                               shell::WindowSize size);
  shell::WindowSize target_size() const;
  bool has_popover_files(bool only_busy) const override;

  // The delayed hide: at most one is pending.
  void cancel_hide_task() override;
  // Replaces the pending hide when the state is AutoShown or Requested.
  void schedule_hide(bool only_busy, std::chrono::milliseconds delay) override;
  void spawn_show_verification(std::uint8_t attempt);

  // The update itself, on the main thread.
  Result<void> update_visibility(VisibilityChange change, ShowOrigin origin, bool hide_immediately,
                                 shell::WindowSize size);
  // The panel's state for the verification's report, on the main thread.
  Result<nlohmann::ordered_json> visibility_snapshot() const;

  shell::App& app() const { return app_; }

 private:
  PanelManager(shell::App& app, std::shared_ptr<clock::Clock> clock, PopoverFiles popover_files);
  void verify(std::uint8_t attempt);

  shell::App& app_;
  const std::shared_ptr<clock::Clock> clock_;
  const PopoverFiles popover_files_;

  mutable std::mutex state_mutex_;
  VisibilityState state_ = VisibilityState::Hidden;
  // A plain slot: nothing here can leave it unusable.
  std::mutex hide_mutex_;
  std::shared_ptr<clock::Timer> hide_task_;
};

}  // namespace quenlo::features::popover::manager
