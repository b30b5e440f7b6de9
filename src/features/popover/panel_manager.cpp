/*
 * Carries out requests to show, hide, toggle or resize the popover panel. Each is posted to the
 * main thread; for all but a plain resize, update_visibility() reads the window there, lets
 * visibility::decide choose an outcome, starts the matching animation and stores the new state
 * after a show or a hide. A delayed hide waits in a single timer slot, which a show, hide or
 * toggle request clears first. show() also starts a verification that brings the panel to its
 * target size, checks that it can be seen and retries once. The state and the timer slot have
 * separate mutexes that are not held together.
 */
#include "features/popover/panel_manager.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "corvane/config/models.hpp"
#include "features/popover/visibility.hpp"
#include "features/popover/window.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::features::popover::manager {

namespace {

using corvane::config::models::PopoverWindowConfig;
using corvane::config::models::QuenloConfig;

// Halves round away from zero, so 320.5 becomes 321. Zero and negative values give 0, as the
// result is unsigned.
shell::WindowSize whole(const corvane::config::models::Size& size) {
  const auto round = [](double v) { return v <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(v)); };
  return {round(size.width), round(size.height)};
}

// The popover's sizes: empty, then with content.
std::pair<shell::WindowSize, shell::WindowSize> sizes(const shell::App& app) {
  const auto config = app.state().get<const QuenloConfig>();
  const auto& window = config->app_windows.popover;
  if (const auto* popover = std::get_if<PopoverWindowConfig>(&window.value))
    return {whole(popover->size_empty), whole(popover->size_with_content)};
  // A plain window has one size, given for both cases, so content does not change it. std::get
  // throws if the config is of neither kind.
  const auto& plain = std::get<corvane::config::models::DefaultWindowConfig>(window.value);
  return {whole(plain.size_default), whole(plain.size_default)};
}

std::string popover_label(const shell::App& app) {
  return app.state().get<const QuenloConfig>()->app_windows.popover.label();
}

}  // namespace

PanelManager::PanelManager(shell::App& app, std::shared_ptr<clock::Clock> clock, PopoverFiles popover_files)
    : app_(app), clock_(std::move(clock)), popover_files_(std::move(popover_files)) {}

std::shared_ptr<PanelManager> PanelManager::create(shell::App& app, std::shared_ptr<clock::Clock> clock,
                                                   PopoverFiles popover_files) {
  // The constructor is private, out of reach of std::make_shared. Going through create() ensures
  // shared ownership, without which weak_from_this() would give empty pointers and the posted work
  // would do nothing.
  return std::shared_ptr<PanelManager>(new PanelManager(app, std::move(clock), std::move(popover_files)));
}

std::shared_ptr<PanelManager> PanelManager::managed(const shell::App& app) { return app.state().get<PanelManager>(); }

// The panel comes up at its empty size first; the verification's first step then brings it to the
// target size.
void PanelManager::show() {
  show_empty_on_main_thread();
  spawn_show_verification(0);
}

void PanelManager::show_empty_on_main_thread() {
  // decide() does not look at hide_immediately for a Visible change, so the true has no effect
  // here.
  activate_on_main_thread(VisibilityChange::Visible, ShowOrigin::Request, true, sizes(app_).first);
}

// The size is worked out in the caller, before the post: files that arrive in between do not
// change it.
void PanelManager::activate_with_target_size(VisibilityChange change, ShowOrigin origin, bool hide_immediately) {
  activate_on_main_thread(change, origin, hide_immediately, target_size());
}

void PanelManager::resize_to_target_size() {
  const shell::WindowSize size = target_size();
  // The task captures the app and not the manager, so the resize still runs if the manager is gone
  // by then. The pending hide and the state are left alone.
  shell::App* app = &app_;
  auto posted = runtime::post_to_main_thread([app, size] {
    if (const auto window = app->get_window(popover_label(*app)))
      ignore_error(window::animate_size_change(*window, size), "a resize that fails leaves the size as it was");
  });
  ignore_error(posted, "a loop that ended has no panel to resize");
}

Result<VisibilityState> PanelManager::get_visibility_state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

Result<void> PanelManager::set_visibility_state(VisibilityState state) {
  std::lock_guard lock(state_mutex_);
  state_ = state;
  return {};
}

void PanelManager::request_visible() {
  activate_with_target_size(VisibilityChange::Visible, ShowOrigin::Auto, true);
}

bool PanelManager::is_requested() const {
  auto state = get_visibility_state();
  return state && *state == VisibilityState::Requested;
}

// The files are asked about with only_busy false, so finished ones also keep the larger size. A
// plain window config gets the empty size without asking.
shell::WindowSize PanelManager::target_size() const {
  const auto [empty, with_content] = sizes(app_);
  const auto config = app_.state().get<const QuenloConfig>();
  if (config->app_windows.popover.is_popover() && has_popover_files(false)) return with_content;
  return empty;
}

// A missing callback and a failed answer both count as no files: the panel takes its empty size
// and a delayed hide goes ahead.
bool PanelManager::has_popover_files(bool only_busy) const {
  if (!popover_files_) return false;
  auto answer = popover_files_(only_busy);
  if (!answer) {
    ignore_error(with_context(std::move(answer), "mf-handler has-popover-files error"), "the answer is false");
    return false;
  }
  return *answer;
}

// The timer is moved out under the lock and cancelled after it, so cancel() cannot block others
// that need hide_mutex_.
void PanelManager::cancel_hide_task() {
  std::shared_ptr<clock::Timer> pending;
  {
    std::lock_guard lock(hide_mutex_);
    pending = std::move(hide_task_);
  }
  if (pending) pending->cancel();
}

void PanelManager::schedule_hide(bool only_busy, std::chrono::milliseconds delay) {
  auto state = get_visibility_state();
  if (!state) return;
  const VisibilityState seen = *state;
  // For other states the return comes before the cancel, so a hide that is already pending stays.
  if (seen != VisibilityState::AutoShown && seen != VisibilityState::Requested) return;
  cancel_hide_task();
  std::weak_ptr<PanelManager> weak = weak_from_this();
  // The files are asked about when the timer fires, not now: with a delay of 5 s, a file that
  // counts at that moment keeps the panel up. The manager stores the timer, so the callback holds
  // it weakly to avoid a cycle.
  auto timer = clock_->after(delay, [weak, only_busy, seen] {
    const auto self = weak.lock();
    if (!self || self->has_popover_files(only_busy)) return;
    // The captured state is the origin: it maps to itself.
    self->activate_with_target_size(VisibilityChange::Hidden,
                                    seen == VisibilityState::Requested ? ShowOrigin::Request : ShowOrigin::Auto, true);
  });
  std::lock_guard lock(hide_mutex_);
  hide_task_ = std::move(timer);
}

void PanelManager::activate_on_main_thread(VisibilityChange change, ShowOrigin origin, bool hide_immediately,
                                           shell::WindowSize size) {
  // Without this, a panel shown 3 s into a 5 s delay would be hidden 2 s later. The delayed hide
  // itself also comes through here, so cancel() must bear a call from its own timer's callback.
  cancel_hide_task();
  std::weak_ptr<PanelManager> weak = weak_from_this();
  auto posted = runtime::post_to_main_thread([weak, change, origin, hide_immediately, size] {
    const auto self = weak.lock();
    if (!self) return;
    if (auto updated = self->update_visibility(change, origin, hide_immediately, size); !updated)
      self->app_.report_error("macos-popover-manager activate-error update-popover-visibility", updated.error());
  });
  if (!posted)
    app_.report_error("macos-popover-manager activate-error run-on-main-thread",
                      std::move(posted).error().context("macos-popover-manager run-on-main-thread"));
}

// Must run on the main thread, which the tray's screen lookup insists on. An error leaves the
// stored state as it was.
Result<void> PanelManager::update_visibility(VisibilityChange change, ShowOrigin origin, bool hide_immediately,
                                             shell::WindowSize size) {
  const auto window = app_.get_window(popover_label(app_));
  if (!window) return fail("toggle-popover-get-window");
  // Worked out before the outcome is known, so without a tray item a resize or a hide fails here
  // too, before the panel is touched.
  const shell::WindowPosition position = TRY(window::position_now(app_, size));
  const auto now = window->state();
  const bool effectively_visible = window::is_effectively_visible(*window);
  // decide() expects a plain bool from the screen comparison, so a lookup error is carried out
  // through this variable. The false returned with it would lead to MoveUnderTray; the check after
  // decide() stops that.
  std::optional<Error> screen_error;
  const auto outcome = visibility::decide(change, now.shown, effectively_visible, hide_immediately, [&] {
    auto tray_screen = window::tray_icon_screen_number(app_);
    auto panel_screen = window::window_screen_number(app_, *window);
    if (!tray_screen || !panel_screen) {
      screen_error = !tray_screen ? tray_screen.error() : panel_screen.error();
      return false;
    }
    return *tray_screen == *panel_screen;
  });
  if (screen_error) return fail(std::move(*screen_error));
  switch (outcome) {
    // Also the outcome of hiding a panel that is not mapped: it takes the size, and the state
    // stays.
    case visibility::Outcome::Resize:
      TRY_CTX(window::animate_size_change(*window, size),
              fmt::format("update-popover-visibility {} size=({}, {})", visibility_change_name(change),
                          double(size.width), double(size.height)));
      return {};
    case visibility::Outcome::Show:
      TRY(window::fade_in_at(*window, position, size));
      // Stored after the fade was accepted, so a failed fade does not leave a state that claims
      // the panel is up.
      TRY(set_visibility_state(state_after_show(origin)));
      return {};
    case visibility::Outcome::Hide:
      TRY(window::fade_out(*window, size));
      // The state turns Hidden as soon as fade_out() returns; the window is unmapped by the fade's
      // end callback.
      TRY(set_visibility_state(VisibilityState::Hidden));
      return {};
    // Reached when a visible panel is toggled with hide_immediately false while the tray is on
    // screen 0 and the panel on screen 1: it moves to the tray's screen.
    case visibility::Outcome::MoveUnderTray:
      TRY(window::fade_in_at(*window, position, size));
      return {};
  }
  return {};
}

// Two timers in a row: the resize after 50 ms and the check 260 ms later, so about 310 ms after
// the call. The check is scheduled even when the resize was skipped or refused.
void PanelManager::spawn_show_verification(std::uint8_t attempt) {
  std::weak_ptr<PanelManager> weak = weak_from_this();
  (void)clock_->after(kVerifyResizeAfter, [weak, attempt] {
    const auto self = weak.lock();
    if (!self) return;
    // A panel hidden in the meantime is no longer Requested and must not be resized by this step.
    if (self->is_requested()) {
      const shell::WindowSize size = self->target_size();
      shell::App* app = &self->app_;
      auto posted = runtime::post_to_main_thread([app, size] {
        const auto window = app->get_window(popover_label(*app));
        if (!window) return app->report_error("processing-popover-resize-error", Error::msg("processing-popover-resize-get-window"));
        if (auto resized = window::animate_size_change(*window, size); !resized)
          app->report_error("processing-popover-resize-error",
                            std::move(resized).error().context("processing-popover-resize"));
      });
      if (!posted) self->app_.report_error("processing-popover-resize-main-thread-error", posted.error());
    }
    (void)self->clock_->after(kVerifyCheckAfter, [weak, attempt] {
      if (const auto again = weak.lock()) again->verify(attempt);
    });
  });
}

// The state is tested here and again in the posted task, since it can change before the main
// thread gets to it.
void PanelManager::verify(std::uint8_t attempt) {
  if (!is_requested()) return;
  std::weak_ptr<PanelManager> weak = weak_from_this();
  // The snapshot and what follows from it, on the main thread: nothing waits for it.
  auto posted = runtime::post_to_main_thread([weak, attempt] {
    const auto self = weak.lock();
    if (!self || !self->is_requested()) return;
    auto snapshot = self->visibility_snapshot();
    if (!snapshot) return self->app_.report_error("processing-popover-show-verification-error", snapshot.error());
    if ((*snapshot)["effectively_visible"] == true) return;
    // Attempt 0 shows the panel again and starts attempt 1, which ends in a report, so one show()
    // leads to one retry at most.
    if (attempt == 0) {
      self->show_empty_on_main_thread();
      self->spawn_show_verification(1);
      return;
    }
    // Left at Requested, the state would claim a panel that nobody can see, and is_requested()
    // would stay true.
    ignore_error(self->set_visibility_state(VisibilityState::Hidden), "a plain store");
    const nlohmann::json payload = *snapshot;
    self->app_.report_error("processing-popover-show-verification-failed",
                            Error::msg("processing-popover-show-verification-failed"), &payload);
  });
  if (!posted)
    app_.report_error("processing-popover-show-verification-error",
                      std::move(posted).error().context("processing-popover-visibility-snapshot-main-thread"));
}

Result<nlohmann::ordered_json> PanelManager::visibility_snapshot() const {
  const auto window = app_.get_window(popover_label(app_));
  if (!window) return fail("popover-visibility-snapshot-get-window");
  const auto state = window->state();
  bool active = false;
  // Focus on any of the app's windows counts, not just on the panel.
  for (const auto& w : app_.windows()) active = active || w->state().focused;
  nlohmann::ordered_json out;
  out["panel_visible"] = state.shown;
  out["window_visible"] = state.shown;
  out["window_alpha"] = state.opacity;
  out["hides_on_deactivate"] = false;
  // Off the main thread the value is null instead of false, so a report can tell "not known" from
  // "not active".
  out["app_active"] = runtime::is_main_thread() ? nlohmann::ordered_json(active) : nlohmann::ordered_json(nullptr);
  out["effectively_visible"] = window::is_effectively_visible(*window);
  return out;
}

}  // namespace quenlo::features::popover::manager
