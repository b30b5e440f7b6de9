/*
 * Builds the media clipboard's handler from parts the application already manages, and binds the
 * page's commands to it. The install step runs once the clipboard, media and settings handlers are
 * in place, and its handler is what the command rows later look up in the application's state. The
 * settings rows let the command wrapper fetch arguments and handler, while the paste row does this
 * by hand because it replies before the work is done.
 */
#include "features/mediaclipboard/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "features/clipboard/clipboard.hpp"
#include "features/mediaclipboard/mediaclipboard.hpp"
#include "features/mediaclipboard/outputs.hpp"
#include "features/mf/handler.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mediaclipboard {

Result<void> install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  auto handler = std::make_shared<Handler>(app, Handler::Parts{.clipboard = clipboard::Handler::managed(app),
                                                               .media = mf::Handler::managed_state(app),
                                                               .user_settings = usersettings::storage::Storage::managed(app)});
  // Task 11: outputs to the clipboard when a batch completes.
  listen_combined_state(handler);
  // From here on Handler::managed and the rows' state lookups find the handler; the listener above
  // was given the same shared instance.
  app.manage(handler);
  return {};
}

namespace rows {

using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

// The names in quotes label the parameters of the bound function and stand in its parameter order,
// here the handler alone, in the setters the new value first.
Start get_enabled() { return command(&mediaclipboard::commands::get_enabled, state("handler")); }
Start set_enabled() { return command(&mediaclipboard::commands::set_enabled, arg("enabled"), state("handler")); }
Start get_clipboard_source_output_files_to_clipboard_on_complete_enabled() {
  return command(&mediaclipboard::commands::get_clipboard_source_output_files_to_clipboard_on_complete_enabled,
                 state("handler"));
}
Start set_clipboard_source_output_files_to_clipboard_on_complete_enabled() {
  return command(&mediaclipboard::commands::set_clipboard_source_output_files_to_clipboard_on_complete_enabled,
                 arg("enabled"), state("handler"));
}

Start get_clipboard_auto_compression_enabled() {
  return command(&mediaclipboard::commands::get_clipboard_auto_compression_enabled, state("handler"));
}
Start set_clipboard_auto_compression_enabled() {
  return command(&mediaclipboard::commands::set_clipboard_auto_compression_enabled, arg("enabled"), state("handler"));
}

// Written without the command wrapper, since the reply must not wait for the paste. A failure in
// the paste can no longer reach this call, so paste reports it and sends the page an event
// instead.
Start handle_paste() {
  return [](std::string_view name, shell::App& app, shell::Invoke call) {
    // A missing handler becomes an error reply that carries the command's name, and nothing is
    // spawned.
    auto handler = app.state().try_get<Handler>();
    if (!handler) {
      call.reply.err(quenlo::commands::state_not_managed_text("handler", name));
      return;
    }
    call.reply.ok(shell::JsonText());
    // The task takes over the shared pointer, which keeps the handler alive until the paste ends.
    app.spawn(paste(std::move(handler)));
  };
}

}  // namespace rows

}  // namespace quenlo::features::mediaclipboard
