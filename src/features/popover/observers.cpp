/*
 * Turns outside signals into visibility events for the popover panel: drag messages, pointer bytes
 * and the combined state of the popover's files. activate() subscribes to the sources and spawns a
 * loop for the drags and one for the pointer; each loop reduces what it receives to an Input and
 * hands it to feed(), which drops it while inactive. An event that passes runs as a task of its
 * own, which reads the settings and calls auto_hide::apply. The combined-state listener spawns its
 * event directly, without feed(). mutex_ guards the flags and the listener id, and is free again
 * when an event is spawned.
 */
#include "features/popover/observers.hpp"

#include <nlohmann/json.hpp>

#include "corvane/init/mouse_events_mediator.hpp"
#include "features/dragndrop/manager.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/input_file.hpp"
#include "features/mf/status.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/ipc.hpp"

namespace quenlo::features::popover::observers {

namespace {

// The settings are awaited for each event, so a changed preference counts from the next event on.
// The panel comes by value: the coroutine keeps it alive while suspended.
runtime::Task<void> run_event(std::shared_ptr<auto_hide::Panel> panel, Observers::SettingsSource settings,
                              auto_hide::VisibilityEvent event) {
  const auto_hide::Settings read = co_await settings();
  auto_hide::apply(event, *panel, read);
}

// Without a store the defaults of auto_hide::Settings are the answer. The coroutine holds the
// store by value through both reads.
runtime::Task<auto_hide::Settings> read_settings(std::shared_ptr<usersettings::storage::Storage> store) {
  auto_hide::Settings out;
  if (!store) co_return out;
  out.auto_hide = co_await store->get(usersettings::settings::enable_popover_auto_hide);
  // Unsigned, so an upper bound is enough: 5000 passes unchanged, 90'000'000 comes out as
  // 86'400'000.
  const std::uint64_t ms = co_await store->get(usersettings::settings::popover_auto_hide_timeout_ms);
  // A day at most: a larger stored value would overflow the timer.
  out.timeout = std::chrono::milliseconds(std::min<std::uint64_t>(ms, 86'400'000));
  co_return out;
}

// The drag observer: each of the drag-and-drop manager's messages fed as
// its input, until the channel closes.
runtime::Task<void> run_manager_observer(std::shared_ptr<Observers> observers,
                                         runtime::Receiver<dragndrop::DragndropMessage> messages) {
  // Each message is fed before the next is received, so inputs keep the order of the messages even
  // though drag_input may suspend.
  while (true) {
    std::optional<dragndrop::DragndropMessage> message = co_await messages.recv();
    if (!message) break;
    DragMessage drag;
    // Any other message leaves paths unset, which drag_input reads as an ended drag. A list that
    // is present but empty means something else: files are dragged, but their paths were not read.
    if (const auto* files = std::get_if<dragndrop::FilesDragged>(&*message)) {
      drag.paths = files->paths;
      drag.option_held = files->option_held;
      drag.paths_unread = files->paths.empty();
    }
    const Input input = co_await drag_input(observers->app(), std::move(drag));
    observers->feed(input);
  }
}

runtime::Task<void> run_pointer_observer(std::shared_ptr<Observers> observers, runtime::Receiver<std::uint8_t> bytes) {
  while (true) {
    std::optional<std::uint8_t> byte = co_await bytes.recv();
    if (!byte) break;
    // The lowest bit decides: 0 and 2 are Hovered, 1 and 3 are Unhovered.
    observers->feed((*byte & 1) == 0 ? Input::Hovered : Input::Unhovered);
  }
}

}  // namespace

Observers::Observers(shell::App& app, std::shared_ptr<auto_hide::Panel> panel, SettingsSource settings)
    : app_(app), panel_(std::move(panel)), settings_(std::move(settings)) {}

// Runs wholly under mutex_, so two concurrent calls cannot subscribe twice. If start_drags()
// fails, the pointer, the listener and active_ stay as they were.
Result<void> Observers::activate() {
  std::lock_guard lock(mutex_);
  if (refused_) return fail("popover-activation-refused");
  TRY_CTX(start_drags(), "macos-popover-manager activate-error set-dragndrop-manager");
  start_pointer();
  active_ = true;
  if (!listener_) {
    // The app keeps the callback, so a strong pointer in it would keep the observers alive for as
    // long as the listener is registered.
    std::weak_ptr<Observers> weak = weak_from_this();
    listener_ = app_.listen(std::string(mf::kCombinedStatePopoverEvent), [weak](const shell::Event& event) {
      if (const auto self = weak.lock()) self->on_combined_state(event.text.str());
    });
  }
  return {};
}

Result<void> Observers::start_drags() {
  std::shared_ptr<dragndrop::Manager> drags = dragndrop::managed_manager(app_);
  if (!drags) {
    // Without a display there are no desktop drags to follow.
    if (app_.monitors().empty()) return {};
    // Created on first need, then looked up again, so that what is used below is the managed
    // instance.
    app_.manage(dragndrop::Manager::create(app_));
    drags = dragndrop::managed_manager(app_);
    if (!drags) return fail("macos-popover-state set-dragndrop-manager missing");
  }
  // deactivate() resets pointer_subscribed_ but not this flag, so a later activate() adds no
  // second subscription, which would feed each drag twice.
  if (!drags_subscribed_) {
    (void)app_.spawn(run_manager_observer(shared_from_this(), drags->subscribe()));
    drags_subscribed_ = true;
  }
  // Without X11 the manager says so once; the panel's other inputs still work.
  ignore_error(drags->activate(), "reported by the manager");
  return {};
}

// Called with mutex_ held. Without a mediator the flag stays false, so the next activate() tries
// again.
void Observers::start_pointer() {
  if (pointer_subscribed_) return;
  const auto mediator = app_.state().try_get<corvane::init::mediator::MouseEventsMediator>();
  if (!mediator) return;
  auto [sender, receiver] = runtime::channel<std::uint8_t>(1);
  mediator->subscribe("popover-manager", std::move(sender));
  (void)app_.spawn(run_pointer_observer(shared_from_this(), std::move(receiver)));
  pointer_subscribed_ = true;
}

// A drag manager that fails to stop ends the call early, with the pointer subscription, active_
// and the listener untouched.
Result<void> Observers::deactivate() {
  std::optional<shell::ListenerId> listener;
  {
    std::lock_guard lock(mutex_);
    if (const auto drags = dragndrop::managed_manager(app_); drags && drags->is_active())
      TRY_CTX(drags->deactivate(), "macos-popover-manager deactivate-error deactivate");
    if (pointer_subscribed_) {
      // Dropping the sender ends the pointer observer.
      if (const auto mediator = app_.state().try_get<corvane::init::mediator::MouseEventsMediator>())
        mediator->unsubscribe("popover-manager");
      pointer_subscribed_ = false;
    }
    active_ = false;
    // Taken out under the lock, so of two concurrent calls just one unlistens; the empty slot lets
    // the next activate() register again.
    listener = std::exchange(listener_, std::nullopt);
  }
  // Outside the lock: unlisten waits for the listener's current call.
  if (listener) app_.unlisten(*listener);
  return {};
}

void Observers::refuse_activation_for_tests(bool refused) {
  std::lock_guard lock(mutex_);
  refused_ = refused;
}

bool Observers::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

// The lock is held just for the check, so an input that passes it right before deactivate() still
// spawns its event.
void Observers::feed(Input input) {
  if (!active()) return;
  switch (input) {
    case Input::Hovered: return spawn_event(auto_hide::VisibilityEvent::PointerEntered);
    case Input::Unhovered: return spawn_event(auto_hide::VisibilityEvent::PointerExited);
    case Input::DragActive:
    case Input::DragInactive: {
      const bool drag = input == Input::DragActive;
      // Emitted before the event is spawned; a drag that starts sends {"type":"ACTIVE"}.
      const nlohmann::ordered_json state{{"type", drag ? "ACTIVE" : "INACTIVE"}};
      app_.emit(kGlobalDragndropStateEvent, shell::JsonText::of(state));
      return spawn_event(drag ? auto_hide::VisibilityEvent::DragActive : auto_hide::VisibilityEvent::DragInactive);
    }
  }
}

// There is no active() check on this path: deactivate() cuts it off by removing the listener.
void Observers::on_combined_state(std::string_view payload) {
  auto state = mf::parse_media_handler_combined_state(payload);
  if (!state) {
    ignore_error(state, "a payload that does not parse says nothing");
    return;
  }
  // A payload can parse and still hold no state, hence the test before the arrow. States other
  // than Completed spawn nothing.
  if (*state && std::holds_alternative<mf::processing_status::Completed>((*state)->value))
    spawn_event(auto_hide::VisibilityEvent::ProcessingCompleted);
}

// The task gets its own copies of panel_ and settings_, so it can finish after the observers are
// gone.
void Observers::spawn_event(auto_hide::VisibilityEvent event) {
  (void)app_.spawn(run_event(panel_, settings_, event));
}

// The Option rule is tested before the shortcut for unread paths, so it also holds for files from
// another program. The app is held by reference across the awaits and must outlive the task.
runtime::Task<Input> drag_input(const shell::App& app, DragMessage message) {
  if (!message.paths) co_return Input::DragInactive;
  const auto store = app.state().try_get<usersettings::storage::Storage>();
  if (!message.option_held && store && co_await store->get(usersettings::settings::require_option_to_show_dropzone))
    co_return Input::DragInactive;
  // Another program's files: their kinds are not known before the drop.
  if (message.paths_unread) co_return Input::DragActive;
  const auto handler = app.state().try_get<mf::Handler>();
  if (!handler) {
    app.report_error("popover-observer-drag-supported-files-filter-error", Error::msg("mf-handler-missing"));
    co_return Input::DragInactive;
  }
  std::vector<std::string>& paths = *message.paths;
  // Cut before the input files are built: of 10'000 dragged paths the first 4096 are filtered, and
  // a supported file after them does not make the drag active.
  if (paths.size() > kMaxDraggedPaths) paths.resize(kMaxDraggedPaths);
  std::vector<mf::InputFile> inputs = mf::input_files_from_paths(paths);
  mf::MediaFileSource source{mf::source::PopoverWindow{}};
  auto supported = co_await handler->filter_supported_files(std::move(inputs), std::move(source));
  if (!supported) {
    app.report_error("popover-observer-drag-supported-files-filter-error", supported.error());
    co_return Input::DragInactive;
  }
  // One supported file among the paths is enough.
  co_return supported->empty() ? Input::DragInactive : Input::DragActive;
}

// The store is looked up at each call, so one registered after this source was made is still
// found. The app must outlive the returned function.
Observers::SettingsSource user_settings_source(const shell::App& app) {
  const shell::App* owner = &app;
  return [owner] { return read_settings(owner->state().try_get<usersettings::storage::Storage>()); };
}

}  // namespace quenlo::features::popover::observers
