/*
 * Holds what the shells have in common: start-up hooks, event fan-out, call routing, error reports
 * and the wind-down. One mutex guards the plugins, the hooks and the context, while listeners,
 * tasks and error lines live in objects of their own. Callbacks are copied out under the mutex and
 * called after it is released, so they may call back into App. Events go to the windows through
 * the derived shell's deliver functions first, then to the listener bus.
 */
#include "shell/app.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "runtime/scope.hpp"
#include "shell/context/permissions.hpp"
#include "shell/error_lines.hpp"
#include "shell/facilities.hpp"
#include "shell/listeners.hpp"
#include "utils/log.hpp"

namespace quenlo::shell {

App::App()
    : facilities_(std::make_unique<FacilityCalls>()),
      listeners_(std::make_unique<ListenerBus>()),
      tasks_(std::make_unique<runtime::TaskScope>()),
      error_lines_(std::make_unique<ErrorLines>()) {}

// The derived shell is already destroyed here and deliver is pure virtual in App, so a task that
// still emits would have no implementation to reach. That is why a derived destructor calls
// wind_down itself first.
App::~App() { wind_down(); }

void App::wind_down() {
  // Tasks first: winding down, they may still emit to the listeners.
  tasks_->close();
  listeners_->close();
  // The last reports are in: a repeat still being counted is told.
  error_lines_->flush();
}

bool App::spawn(runtime::Task<void> task) const { return tasks_->spawn(std::move(task)); }

Result<void> App::register_plugin(Plugin plugin) {
  std::lock_guard lock(mutex_);
  // The name check and the insertion share one lock, so two threads cannot both register the same
  // name.
  for (const auto& p : plugins_)
    if (p.name == plugin.name) return fail("plugin-already-registered " + plugin.name);
  plugins_.push_back(std::move(plugin));
  return {};
}

std::vector<std::string> App::plugin_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(plugins_.size());
  for (const auto& p : plugins_) names.push_back(p.name);
  return names;
}

void App::set_setup(SetupHook hook) {
  std::lock_guard lock(mutex_);
  setup_ = std::move(hook);
}

void App::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(mutex_);
  invoke_handler_ = std::move(handler);
}

void App::set_context(std::shared_ptr<const context::ApplicationContext> context) {
  std::lock_guard lock(mutex_);
  context_ = std::move(context);
}

// The pointer is borrowed from context_ and does not keep the context alive: it is good only as
// long as App or another owner holds that object.
const context::ApplicationContext* App::context() const {
  std::lock_guard lock(mutex_);
  return context_.get();
}

Result<void> App::open_url(std::string_view url) { return fail("opener-unavailable " + std::string(url)); }

Result<void> App::start_plugins() {
  std::vector<Plugin> plugins;
  {
    std::lock_guard lock(mutex_);
    // A copy, because an init that registers a plugin would otherwise lock the mutex twice and
    // change the vector being walked. A plugin added that way is not started by this loop.
    plugins = plugins_;
  }
  for (auto& p : plugins)
    if (p.init) TRY_CTX(p.init(*this), "plugin-init-failed " + p.name);
  return {};
}

Result<void> App::run_setup() {
  SetupHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = setup_;
  }
  if (!hook) return {};
  if (auto r = hook(*this); !r)
    return fail("Failed to setup app: error encountered during setup hook: " + r.error().message());
  return {};
}

void App::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lock(mutex_);
  // An empty handler is stored as null, so run_event needs to test only the pointer. Sharing
  // ownership keeps a running handler alive if another replaces it meanwhile.
  run_event_handler_ = handler ? std::make_shared<const RunEventHandler>(std::move(handler)) : nullptr;
}

void App::run_event(RunEvent& event) {
  std::shared_ptr<const RunEventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = run_event_handler_;
  }
  if (handler) (*handler)(*this, event);
}

bool App::request_exit(int code) {
  // The handler gets this event by reference and leaves its decision in it; proceeds() then reads
  // it back.
  RunEvent event = ExitRequested{.code = code};
  run_event(event);
  if (!std::get<ExitRequested>(event).proceeds()) return false;
  // The handler has seen the original code; only the event loop gets 0 in place of
  // kRestartExitCode.
  exit(code == kRestartExitCode ? 0 : code);
  return true;
}

void App::set_report_sink(ReportSink sink) {
  std::lock_guard lock(mutex_);
  report_sink_ = sink ? std::make_shared<const ReportSink>(std::move(sink)) : nullptr;
}

void App::on_window_event(WindowEventListener listener) {
  std::lock_guard lock(mutex_);
  window_listener_ = listener ? std::make_shared<const WindowEventListener>(std::move(listener)) : nullptr;
}

void App::window_event(Window& window, const WindowEvent& event) const {
  std::shared_ptr<const WindowEventListener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = window_listener_;
  }
  if (listener) (*listener)(window, event);
}

void App::report_error(std::string_view id, const Error& error, const nlohmann::json* payload) const noexcept {
  // Reported, it is looked at, whether or not a line or a sink takes it.
  ignore_error(error, "reported");
  try {
    if (utils::log::enabled(utils::log::Level::Error)) {
      // Id "save-failed" with the layers "write" and "disk full" gives "save-failed: write: disk
      // full". The text is built only when the Error level is enabled, but the sink below is
      // called either way.
      std::string text(id);
      for (const auto& layer : error.chain()) text.append(": ").append(layer);
      error_lines_->write(id, std::move(text));
    }
    std::shared_ptr<const ReportSink> sink;
    {
      std::lock_guard lock(mutex_);
      sink = report_sink_;
    }
    if (sink) (*sink)(id, error, payload);
  } catch (...) {
    // Nothing reports a failed report.
  }
}

void App::dispatch(Invoke call) {
  // Facility calls are taken out first, so the invoke handler never sees them.
  if (context::is_facility_key(call.cmd)) {
    facilities_->dispatch(*this, std::move(call));
    return;
  }
  InvokeHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = invoke_handler_;
  }
  // Keep our own route: a handler that declines releases the call unanswered.
  const Reply reply = call.reply;
  // Copied before the call is moved into the handler, since the rejection still needs the name
  // afterwards.
  const std::string cmd = call.cmd;
  // With no handler set, the && stops before the move and the call is rejected at once. A handler
  // that returns true has taken over the answer.
  if (!(handler && handler(std::move(call)))) reply.err(command_not_found(cmd));
}

void App::emit(std::string_view event, const JsonText& payload) {
  deliver(std::nullopt, event, payload);
  listeners_->publish(event, payload, std::nullopt);
}

void App::emit_state(std::string_view event, const JsonText& payload) {
  deliver_state(event, payload);
  listeners_->publish(event, payload, std::nullopt);
}

void App::emit_to(std::string_view label, std::string_view event, const JsonText& payload) {
  deliver(label, event, payload);
  // The label goes along as the event's target, so a listener can tell a targeted event from a
  // broadcast, which carries nullopt.
  listeners_->publish(event, payload, label);
}

ListenerId App::listen(std::string event, EventListener listener) {
  return listeners_->add(std::move(event), std::move(listener));
}

void App::unlisten(ListenerId id) { listeners_->remove(id); }

void App::flush_listeners() { listeners_->flush(); }

std::size_t App::listener_count(std::string_view event) const { return listeners_->count(event); }

// Listeners held by pages are counted by the facilities, apart from those added through listen().
std::size_t App::page_listener_count(std::string_view label, std::string_view event) const {
  return facilities_->page_listener_count(label, event);
}


}  // namespace quenlo::shell
