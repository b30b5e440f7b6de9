/*
 * Links a window's drag overlay to the application through two channels of room one. setup
 * resolves the directory, spawns one task per receiver and returns the state holding the sending
 * ends; one task turns drag reports into window events or error reports, the other relays pointer
 * bytes. The tasks live as long as a sender does, so whoever keeps the returned state keeps them
 * running.
 */
#include "corvane/init/drag_overlay.hpp"

#include <nlohmann/json.hpp>

#include "corvane/init/mouse_events_mediator.hpp"
#include "corvane/path.hpp"
#include "shell/app.hpp"

namespace quenlo::corvane::init::macos_drag_overlay {

Result<std::shared_ptr<shell::DragOverlayState>> setup(shell::App& app, std::string label, bool track_mouse) {
  std::string directory =
      TRY_CTX(path::resolve_string(kDirectory, path::BaseDirectory::AppCache), "macos-drag-overlay-directory-error");
  auto [drag_sender, drag_receiver] = runtime::channel<shell::DragOverlayEvent>(1);
  auto [mouse_sender, mouse_receiver] = runtime::channel<std::uint8_t>(1);
  // directory is copied here because the returned state takes the original by move below.
  app.spawn(forward_drag_events(app, std::move(drag_receiver), directory, label));
  // The mediator is looked up once, so it has to be registered before setup runs; one added later
  // is not picked up.
  app.spawn(forward_mouse_events(std::move(mouse_receiver), app.state().try_get<mediator::MouseEventsMediator>()));
  return std::make_shared<shell::DragOverlayState>(shell::DragOverlayState{.directory = std::move(directory),
                                                                           .drag = std::move(drag_sender),
                                                                           .mouse = std::move(mouse_sender),
                                                                           .track_mouse = track_mouse});
}

runtime::Task<void> forward_drag_events(shell::App& app, runtime::Receiver<shell::DragOverlayEvent> receiver,
                                        std::string directory, std::string label) {
  (void)directory;  // no promised files arrive on this desktop
  while (true) {
    std::optional<shell::DragOverlayEvent> event = co_await receiver.recv();
    if (!event) co_return;
    if (event->kind == shell::DragOverlayEvent::Kind::error) {
      const nlohmann::json payload{{"window_label", label}};
      app.report_error("macos-drag-overlay-error", Error::msg(event->message), &payload);
      // The page gets no event for an error, and the loop goes on with the next report.
      continue;
    }
    app.emit_to(label, shell::drag_event_name(event->kind), shell::drag_event_payload(*event));
  }
}

runtime::Task<void> forward_mouse_events(runtime::Receiver<std::uint8_t> receiver,
                                         std::shared_ptr<mediator::MouseEventsMediator> mediator) {
  while (true) {
    // Bytes are taken even without a mediator, so the channel does not stay full.
    std::optional<std::uint8_t> byte = co_await receiver.recv();
    if (!byte) co_return;
    // A byte that finds the mediator busy is dropped.
    if (mediator) (void)mediator->send(*byte);
  }
}

}  // namespace quenlo::corvane::init::macos_drag_overlay
