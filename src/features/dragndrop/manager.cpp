/*
 * Turns the input monitor's notices into messages for one subscriber. The monitor calls the
 * handlers made in activate(); they compare and update the change counts and put messages into an
 * unbounded queue, which hand_on(), the task spawned by create(), empties into the subscriber's
 * bounded channel. That split keeps the monitor's thread from waiting on a slow subscriber. The
 * monitor, the two counts, the queue and the subscriber each have their own mutex; where two are
 * held at once, monitor_mutex_ is taken first.
 */
#include "features/dragndrop/manager.hpp"

#include <atomic>

#include "shell/app.hpp"

namespace quenlo::features::dragndrop {
namespace {

using Subscriber = std::optional<runtime::Sender<DragndropMessage>>;

// Hands each message on in order, waiting for the subscriber's room; with
// no subscriber, or one that is gone, the message is dropped.
runtime::Task<void> hand_on(runtime::UnboundedReceiver<DragndropMessage> messages, std::shared_ptr<std::mutex> mutex,
                            std::shared_ptr<Subscriber> subscriber) {
  while (true) {
    std::optional<DragndropMessage> message = co_await messages.recv();
    if (!message) co_return;
    Subscriber to;
    {
      // The sender is copied out so that the mutex is free during the wait below. subscribe() can
      // replace it meanwhile, and the message in hand still goes to the earlier channel.
      std::lock_guard lock(*mutex);
      to = *subscriber;
    }
    if (!to) continue;
    Result<void> sent = co_await to->send(std::move(*message));
    ignore_error(sent, "a subscriber that is gone hears nothing");
  }
}

// Once per process: a desktop without X11 does not change while we run.
std::atomic<bool> unavailable_reported{false};

}  // namespace

// The queue made here is a placeholder: its receiver is dropped at once, and create() puts in the
// sender that hand_on() is fed by.
Manager::Manager(shell::App& app, MonitorStarter start_monitor)
    : app_(app), start_monitor_(std::move(start_monitor)), out_(runtime::unbounded_channel<DragndropMessage>().first) {}

std::shared_ptr<Manager> Manager::create(shell::App& app, MonitorStarter start_monitor) {
  std::shared_ptr<Manager> manager(new Manager(app, std::move(start_monitor)));
  auto [sender, receiver] = runtime::unbounded_channel<DragndropMessage>();
  manager->out_ = std::move(sender);
  // The task shares the mutex and the subscriber slot, not the manager, so it does not keep the
  // manager alive.
  app.spawn(hand_on(std::move(receiver), manager->subscriber_mutex_, manager->subscriber_));
  return manager;
}

Manager::~Manager() {
  std::shared_ptr<platform::InputMonitor> monitor;
  {
    std::lock_guard lock(monitor_mutex_);
    monitor = std::move(monitor_);
  }
  if (monitor) monitor->stop();
}

runtime::Receiver<DragndropMessage> Manager::subscribe() {
  auto [sender, receiver] = runtime::channel<DragndropMessage>(1);
  std::lock_guard lock(*subscriber_mutex_);
  *subscriber_ = std::move(sender);
  return std::move(receiver);
}

Result<void> Manager::activate() {
  std::lock_guard lock(monitor_mutex_);
  if (monitor_) return {};
  // The handlers hold the manager weakly: a monitor never keeps it alive.
  std::weak_ptr<Manager> weak = weak_from_this();
  platform::InputMonitorHandlers handlers{
      .drag =
          [weak](const platform::DragNotice& notice) {
            if (auto self = weak.lock()) self->on_drag(notice);
          },
      .left_button_pressed =
          [weak] {
            if (auto self = weak.lock()) self->on_left_button_pressed();
          },
      .left_button_released =
          [weak] {
            if (auto self = weak.lock()) self->on_left_button_released();
          },
  };
  // The starter runs with monitor_mutex_ held and must not call a button handler before it
  // returns: present_count() takes the same mutex.
  Result<std::shared_ptr<platform::InputMonitor>> started = start_monitor_(std::move(handlers));
  if (!started) {
    Error error = std::move(started).error().context("macos-dragndrop manager state set-monitor-error");
    if (!unavailable_reported.exchange(true)) app_.report_error("dragndrop-input-monitor-unavailable", error);
    return fail(std::move(error));
  }
  monitor_ = std::move(*started);
  last_count_ = monitor_->change_count();
  {
    std::lock_guard current(current_mutex_);
    current_ = last_count_;
  }
  std::lock_guard empty(empty_mutex_);
  empty_ = 0;
  return {};
}

Result<void> Manager::deactivate() {
  std::shared_ptr<platform::InputMonitor> monitor;
  {
    std::lock_guard lock(monitor_mutex_);
    if (!monitor_) return fail("macos-dragndrop manager state remove-monitor-error");
    // Read while the monitor is still here, because present_count() answers with this number once
    // it is gone.
    last_count_ = monitor_->change_count();
    monitor = std::move(monitor_);
  }
  // Stopped after the lock is released, as the button handlers take that mutex through
  // present_count().
  monitor->stop();
  return {};
}

bool Manager::is_active() const {
  std::lock_guard lock(monitor_mutex_);
  return monitor_ != nullptr;
}

std::int64_t Manager::present_count() const {
  std::lock_guard lock(monitor_mutex_);
  return monitor_ ? monitor_->change_count() : last_count_;
}

std::int64_t Manager::current_change_count() const {
  std::lock_guard lock(current_mutex_);
  return current_.value_or(0);
}

std::int64_t Manager::empty_change_count() const {
  std::lock_guard lock(empty_mutex_);
  return empty_.value_or(0);
}

Result<void> Manager::sync_current_change_count() {
  const std::int64_t count = present_count();
  {
    std::lock_guard lock(current_mutex_);
    current_ = count;
  }
  std::lock_guard lock(empty_mutex_);
  empty_.reset();
  return {};
}

#ifdef QUENLO_TEST_BUILD
void Manager::set_test_tap(std::function<void(const DragndropMessage&)> tap) {
  std::lock_guard lock(out_mutex_);
  test_tap_ = std::move(tap);
}
#endif

void Manager::send(DragndropMessage message) {
  // The test tap runs under this lock, so it must not send a message or set a tap itself.
  std::lock_guard lock(out_mutex_);
#ifdef QUENLO_TEST_BUILD
  if (test_tap_) test_tap_(message);
#endif
  // Unbounded: the notice's thread never waits.
  (void)out_.send(std::move(message));
}

void Manager::on_drag(const platform::DragNotice& notice) {
  const std::int64_t count = notice.change_count;
  const std::int64_t current = current_change_count();
  const std::int64_t empty = empty_change_count();
  // A repeated count is skipped unless it equals the empty count and files are now offered. After
  // activate() at count 7, a notice of 8 without files sets both counts to 8; the next 8 with
  // files passes, clears the empty count and sends; a third 8 is dropped.
  if (count == current && !(count == empty && notice.has_files)) return;
  {
    std::lock_guard lock(current_mutex_);
    current_ = count;
  }
  if (!notice.has_files) {
    std::lock_guard lock(empty_mutex_);
    empty_ = count;
    return;
  }
  {
    std::lock_guard lock(empty_mutex_);
    empty_.reset();
  }
  send(FilesDragged{.paths = {}, .option_held = notice.alt_held});
}

void Manager::on_left_button_pressed() { ignore_error(sync_current_change_count(), "a store here cannot fail"); }

void Manager::on_left_button_released() {
  // Synced before the message is queued, so the count of the drag just ended becomes the current
  // one. DragEnded goes out even when no FilesDragged came before it.
  ignore_error(sync_current_change_count(), "a store here cannot fail");
  send(DragEnded{});
}

std::shared_ptr<Manager> managed_manager(const shell::App& app) { return app.state().try_get<Manager>(); }

namespace commands {

runtime::Task<Result<void>> sync_current_change_count(shell::App& app) {
  std::shared_ptr<Manager> manager = managed_manager(app);
  // Without a manager (the popover's observers never ran) there is nothing to do.
  if (!manager) co_return Result<void>{};
  Result<void> synced = with_context(manager->sync_current_change_count(), "dragndrop-sync-current-change-count-sync");
  if (!synced) app.report_error("feature-dragndrop-sync-current-change-count-error", synced.error());
  co_return synced;
}

}  // namespace commands

}  // namespace quenlo::features::dragndrop
