#include "features/popover/observers.hpp"

#include <nlohmann/json.hpp>

#include "features/mf/handler.hpp"
#include "features/mf/input_file.hpp"
#include "features/mf/status.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/ipc.hpp"

namespace quenlo::features::popover::observers {

namespace {

runtime::Task<void> run_event(std::shared_ptr<auto_hide::Panel> panel, Observers::SettingsSource settings,
                              auto_hide::VisibilityEvent event) {
  const auto_hide::Settings read = co_await settings();
  auto_hide::apply(event, *panel, read);
}

runtime::Task<auto_hide::Settings> read_settings(std::shared_ptr<usersettings::storage::Storage> store) {
  auto_hide::Settings out;
  if (!store) co_return out;
  out.auto_hide = co_await store->get(usersettings::settings::enable_popover_auto_hide);
  const std::uint64_t ms = co_await store->get(usersettings::settings::popover_auto_hide_timeout_ms);
  // A day at most: a larger stored value would overflow the timer.
  out.timeout = std::chrono::milliseconds(std::min<std::uint64_t>(ms, 86'400'000));
  co_return out;
}

}  // namespace

Observers::Observers(shell::App& app, std::shared_ptr<auto_hide::Panel> panel, SettingsSource settings)
    : app_(app), panel_(std::move(panel)), settings_(std::move(settings)) {}

Result<void> Observers::activate() {
  std::lock_guard lock(mutex_);
  if (refused_) return fail("popover-activation-refused");
  active_ = true;
  if (!listener_) {
    std::weak_ptr<Observers> weak = weak_from_this();
    listener_ = app_.listen(std::string(mf::kCombinedStatePopoverEvent), [weak](const shell::Event& event) {
      if (const auto self = weak.lock()) self->on_combined_state(event.text.str());
    });
  }
  return {};
}

Result<void> Observers::deactivate() {
  std::optional<shell::ListenerId> listener;
  {
    std::lock_guard lock(mutex_);
    active_ = false;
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

void Observers::feed(Input input) {
  if (!active()) return;
  switch (input) {
    case Input::Hovered: return spawn_event(auto_hide::VisibilityEvent::PointerEntered);
    case Input::Unhovered: return spawn_event(auto_hide::VisibilityEvent::PointerExited);
    case Input::DragActive:
    case Input::DragInactive: {
      const bool drag = input == Input::DragActive;
      const nlohmann::ordered_json state{{"type", drag ? "ACTIVE" : "INACTIVE"}};
      app_.emit(kGlobalDragndropStateEvent, shell::JsonText::of(state));
      return spawn_event(drag ? auto_hide::VisibilityEvent::DragActive : auto_hide::VisibilityEvent::DragInactive);
    }
  }
}

void Observers::on_combined_state(std::string_view payload) {
  auto state = mf::parse_media_handler_combined_state(payload);
  if (!state) {
    ignore_error(state, "a payload that does not parse says nothing");
    return;
  }
  if (*state && std::holds_alternative<mf::processing_status::Completed>((*state)->value))
    spawn_event(auto_hide::VisibilityEvent::ProcessingCompleted);
}

void Observers::spawn_event(auto_hide::VisibilityEvent event) {
  (void)app_.spawn(run_event(panel_, settings_, event));
}

runtime::Task<Input> drag_input(const shell::App& app, DragMessage message) {
  if (!message.paths) co_return Input::DragInactive;
  const auto store = app.state().try_get<usersettings::storage::Storage>();
  if (!message.option_held && store && co_await store->get(usersettings::settings::require_option_to_show_dropzone))
    co_return Input::DragInactive;
  const auto handler = app.state().try_get<mf::Handler>();
  if (!handler) {
    app.report_error("popover-observer-drag-supported-files-filter-error", Error::msg("mf-handler-missing"));
    co_return Input::DragInactive;
  }
  std::vector<std::string>& paths = *message.paths;
  if (paths.size() > kMaxDraggedPaths) paths.resize(kMaxDraggedPaths);
  std::vector<mf::InputFile> inputs = mf::input_files_from_paths(paths);
  mf::MediaFileSource source{mf::source::PopoverWindow{}};
  auto supported = co_await handler->filter_supported_files(std::move(inputs), std::move(source));
  if (!supported) {
    app.report_error("popover-observer-drag-supported-files-filter-error", supported.error());
    co_return Input::DragInactive;
  }
  co_return supported->empty() ? Input::DragInactive : Input::DragActive;
}

runtime::Task<void> run_drag_observer(std::shared_ptr<Observers> observers, runtime::Receiver<DragMessage> messages) {
  while (true) {
    std::optional<DragMessage> message = co_await messages.recv();
    if (!message) break;
    const Input input = co_await drag_input(observers->app(), std::move(*message));
    observers->feed(input);
  }
}

Observers::SettingsSource user_settings_source(const shell::App& app) {
  const shell::App* owner = &app;
  return [owner] { return read_settings(owner->state().try_get<usersettings::storage::Storage>()); };
}

}  // namespace quenlo::features::popover::observers
