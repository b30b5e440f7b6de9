#pragma once
// The desktop shell as the start-up routine sees it: plugins, windows, the
// event bus, managed state, the IPC bridge and the main-thread event loop.
// Implemented without a display (shell/headless) and on GTK (shell/gtk).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "runtime/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/context/fwd.hpp"
#include "shell/ipc.hpp"
#include "shell/managed_state.hpp"
#include "shell/run_events.hpp"
#include "shell/window.hpp"

namespace quenlo::shell {

class App;
class ErrorLines;
class FacilityCalls;
class ListenerBus;

// A plugin: its registration name and what it does when the app starts.
struct Plugin {
  std::string name;
  // Runs on the main thread when the app starts, in registration order,
  // before the setup hook. Optional.
  std::function<Result<void>(App&)> init;
};

// Runs once on the main thread when the event loop is ready.
using SetupHook = std::function<Result<void>(App&)>;

// Answers the application's run events; never blocks (work that can wait is
// spawned). An exit request may come from any thread.
using RunEventHandler = std::function<void(App&, RunEvent&)>;

struct Event {
  std::string_view name;
  const nlohmann::json& payload;
  // The window the event was emitted to; empty when emitted to all windows.
  std::optional<std::string_view> target;
  // The payload as the windows received it, members in their written order.
  const JsonText& text;
};
// Where error reports go after their line on standard error; installed by the
// analytics feature. `payload` is null when the report carries none.
using ReportSink = std::function<void(std::string_view id, const Error& error, const nlohmann::json* payload)>;

// Runs on a thread of its own listener, after the event went to the windows:
// never on the emitting thread nor under the emitter's locks. Each listener
// hears its events in emission order.
using EventListener = std::function<void(const Event&)>;
// Hears every event of every window, on the thread that caused it (the main
// thread), after the window's state changed and outside its locks.
using WindowEventListener = std::function<void(Window& window, const WindowEvent& event)>;
using ListenerId = std::uint64_t;

class App {
 public:
  App();
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- assembly, on the main thread before run() ---
  // Plugins keep their registration order; a name registers once.
  Result<void> register_plugin(Plugin plugin);
  std::vector<std::string> plugin_names() const;
  void set_setup(SetupHook hook);
  void set_invoke_handler(InvokeHandler handler);
  // The application context, kept for the rest of the process: who the
  // application is, its pages and what those may call of the shell.
  void set_context(std::shared_ptr<const context::ApplicationContext> context);
  // Null until handed over.
  const context::ApplicationContext* context() const;

  // --- the event loop ---
  // Starts the plugins, runs the setup hook and the event loop on the
  // calling (main) thread, and returns the exit code given to exit(). A
  // failing plugin or setup hook is returned as the error.
  virtual Result<int> run() = 0;
  // Ends the event loop with `code`. From any thread. The raw end: quit
  // requests go through request_exit.
  virtual void exit(int code) = 0;
  // An exit request: the run-event handler may hold it back; what it lets
  // through ends the loop (a restart with 0). Without a handler every request
  // ends it. From any thread; true when the loop was told to end.
  bool request_exit(int code);
  // The one handler of run events (replacing any); before run().
  void set_run_event_handler(RunEventHandler handler);
  // Hands one event to the handler, if any.
  void run_event(RunEvent& event);

  // --- system queries ---
  // The version of the system webview engine; nothing when it cannot be read
  // (a shell without a webview).
  virtual std::optional<std::string> webview_version() const { return std::nullopt; }
  // Opens `url` with the system's handler, once the opener's allow-list has
  // admitted it.
  virtual Result<void> open_url(std::string_view url);

  // --- the screen ---
  // The monitors in the desktop's order (a monitor's number is its index);
  // none without a display.
  virtual std::vector<Monitor> monitors() const { return {}; }
  // Where the pointer is; none without a display.
  virtual std::optional<WindowPosition> pointer_position() const { return std::nullopt; }

  // --- managed state ---
  ManagedState& state() { return state_; }
  const ManagedState& state() const { return state_; }
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state_.manage(std::move(value));
  }

  // --- windows ---
  // Fails with "window with label `<label>` already exists" for a label in use.
  virtual Result<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;
  virtual std::shared_ptr<Window> get_window(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

  // --- events; from any thread ---
  // The payload's text decides the order of its members (see JsonText). The
  // windows get the event before emit returns; the listeners hear it later,
  // each on its own thread, so an emitter may hold its own lock and a
  // listener may emit again (its event is heard after the current one).
  void emit(std::string_view event, const JsonText& payload);
  void emit_to(std::string_view label, std::string_view event, const JsonText& payload);
  // For an event whose payload is the whole of a state, so that a receiver
  // keeps only the last one: a window that falls far behind may skip those a
  // newer one replaced instead of losing its connection. Listeners hear
  // every one.
  void emit_state(std::string_view event, const JsonText& payload);
  // Listeners hear every event of their name, whatever its target.
  ListenerId listen(std::string event, EventListener listener);
  // The listener hears the events emitted before, then nothing more: this
  // waits until it has heard them. A listener that unlistens itself hears
  // nothing after its current call.
  void unlisten(ListenerId id);
  // Waits until the listeners have heard every event emitted before the call.
  void flush_listeners();
  // How many listeners hear `event` now.
  std::size_t listener_count(std::string_view event) const;

  // --- window events ---
  // Installs the one window-event listener (replacing any).
  void on_window_event(WindowEventListener listener);
  // For shells: hands one event to the listener, if any.
  void window_event(Window& window, const WindowEvent& event) const;

  // --- background tasks; from any thread ---
  // Starts a task that belongs to the app: at wind-down it is cancelled at its
  // next suspension point and waited for. False (the task dropped unstarted)
  // once the app winds down.
  bool spawn(runtime::Task<void> task) const;

  // --- the end of a run ---
  // After the event loop, before the runtime shuts down: cancels the app's
  // tasks and waits for them, then lets the listeners hear what was emitted
  // and stops them. Idempotent; a derived shell calls it first in its
  // destructor. From the main thread.
  void wind_down();

  // --- error reports; from any thread, never failing ---
  // The one path of every error that is not returned to a caller: written to
  // standard error as one line at level error (the id, then the chain), then
  // handed to the installed sink. Without a sink only the line is written.
  // A line that repeats the one before is counted, not written again (see
  // ErrorLines); the sink hears every report.
  void report_error(std::string_view id, const Error& error, const nlohmann::json* payload = nullptr) const noexcept;
  void set_report_sink(ReportSink sink);

  // --- IPC ---
  // Hands one call to the invoke handler; a call it does not take is
  // rejected with "Command <name> not found". A call of one of the shell's
  // own operations ("<facility>|<operation>") goes through the context's
  // permission check instead. Called by the shell's bridge on the main thread.
  void dispatch(Invoke call);
  // How many listeners the pages of window `label` hold for `event`.
  std::size_t page_listener_count(std::string_view label, std::string_view event) const;

 protected:
  // Sends an event to the windows' pages: all of them, or the one labelled `target`.
  virtual void deliver(std::optional<std::string_view> target, std::string_view event, const JsonText& payload) = 0;
  // The same for a state (see emit_state); by default as any event.
  virtual void deliver_state(std::string_view event, const JsonText& payload) { deliver(std::nullopt, event, payload); }
  // For run(): the plugins' init callbacks in order, then the setup hook.
  Result<void> start_plugins();
  Result<void> run_setup();

 private:
  ManagedState state_;
  mutable std::mutex mutex_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  InvokeHandler invoke_handler_;
  std::shared_ptr<const context::ApplicationContext> context_;
  const std::unique_ptr<FacilityCalls> facilities_;
  std::shared_ptr<const WindowEventListener> window_listener_;
  std::shared_ptr<const RunEventHandler> run_event_handler_;
  std::shared_ptr<const ReportSink> report_sink_;
  const std::unique_ptr<ListenerBus> listeners_;
  const std::unique_ptr<runtime::TaskScope> tasks_;
  const std::unique_ptr<ErrorLines> error_lines_;
};

}  // namespace quenlo::shell
