/*
 * In a test build, republishes pointer bytes and drag messages as app events when environment
 * variables ask for it. Each hook opens a channel, gives the sending end to the mediator or the
 * manager, and spawns a coroutine that turns what arrives at the receiving end into events. In
 * other builds the two public functions do nothing and answer false.
 */
#include "lib/test_hooks.hpp"

#ifdef QUENLO_TEST_BUILD
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "corvane/config/models.hpp"
#include "corvane/init/mouse_events_mediator.hpp"
#include "features/dragndrop/manager.hpp"
#include "shell/app.hpp"
#endif

namespace quenlo::lib {

#ifdef QUENLO_TEST_BUILD
namespace {

// Only the exact text "1" counts: unset, empty, "0" and "true" all mean no.
bool asked(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// The coroutine owns its receiver but only refers to `app`, which must outlive the task. An empty
// result from recv ends it.
runtime::Task<void> emit_mouse_bytes(shell::App& app, runtime::Receiver<std::uint8_t> bytes) {
  while (true) {
    std::optional<std::uint8_t> byte = co_await bytes.recv();
    if (!byte) co_return;
    app.emit("__test_mouse_event", shell::JsonText::of(nlohmann::ordered_json{{"byte", *byte}}));
  }
}

runtime::Task<void> emit_drag_messages(shell::App& app,
                                      runtime::UnboundedReceiver<features::dragndrop::DragndropMessage> messages) {
  while (true) {
    std::optional<features::dragndrop::DragndropMessage> message = co_await messages.recv();
    if (!message) co_return;
    nlohmann::ordered_json out;
    if (const auto* files = std::get_if<features::dragndrop::FilesDragged>(&*message)) {
      out = {{"type", "FilesDragged"}, {"paths", files->paths}, {"option_held", files->option_held}};
    } else {
      out = {{"type", "DragEnded"}};
    }
    app.emit("__test_dragndrop_message", shell::JsonText::of(out));
  }
}

// The popover's overlay reports the pointer to a subscriber of the test's
// own too, and the panel is shown where the window manager puts it.
void tap_popover_pointer(shell::App& app) {
  const auto& config = app.state().get<const corvane::config::models::QuenloConfig>()->app_windows.popover;
  const std::shared_ptr<shell::Window> window = app.get_window(config.label());
  if (!window) {
    // Without the window the hook stops here, so the mediator gets no subscriber.
    app.report_error("test-popover-overlay-error", Error::msg("no popover window"));
    return;
  }
  ignore_error(window->set_opacity(1.0), "the test sees a missing window");
  ignore_error(window->show(), "the test sees a missing window");
  // With no mediator registered the panel is still shown, but no byte events follow.
  if (auto mediator = app.state().try_get<corvane::init::mediator::MouseEventsMediator>()) {
    auto [sender, receiver] = runtime::channel<std::uint8_t>(1);
    mediator->subscribe("test", std::move(sender));
    app.spawn(emit_mouse_bytes(app, std::move(receiver)));
  }
}

// The manager the popover's activation then uses, with every message it
// sends shown to the test.
void make_dragndrop_manager(shell::App& app) {
  auto manager = features::dragndrop::Manager::create(app);
  auto [sender, receiver] = runtime::unbounded_channel<features::dragndrop::DragndropMessage>();
  // Shared, so that copies of the callback all send into the one channel.
  auto tap = std::make_shared<runtime::UnboundedSender<features::dragndrop::DragndropMessage>>(std::move(sender));
  // Set before activate, so that a message sent during activation reaches the test too.
  manager->set_test_tap([tap](const features::dragndrop::DragndropMessage& message) { (void)tap->send(message); });
  app.spawn(emit_drag_messages(app, std::move(receiver)));
  // Without X11 the manager says so itself; it stays registered, inactive.
  ignore_error(manager->activate(), "reported by the manager");
  // Comes last because the move empties the local pointer used above.
  app.manage(std::move(manager));
}

}  // namespace

void start_test_hooks(shell::App& app) {
  if (asked("QUENLO_TEST_POPOVER_OVERLAY")) tap_popover_pointer(app);
  if (asked("QUENLO_TEST_DRAGNDROP_MANAGER")) make_dragndrop_manager(app);
}

bool test_owns_the_drags() { return asked("QUENLO_TEST_DRAGNDROP_MANAGER"); }
#else
void start_test_hooks(shell::App&) {}
bool test_owns_the_drags() { return false; }
#endif

}  // namespace quenlo::lib
