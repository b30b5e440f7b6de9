/*
 * Turns panics into analytics events while keeping the tracking off the panicking thread. The
 * installed hook calls its predecessor and queues an event, and a detached thread takes events
 * from the queue and tracks them. That thread and the installation's destructor share the
 * application pointer under one mutex, which lets the destructor cut off access to the application
 * without joining the thread. Terminations enter the same hook through a handler that stays in
 * place for the rest of the process.
 */
#include "features/analytics/panic.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "features/analytics/tracker.hpp"
#include "runtime/thread_name.hpp"

namespace quenlo::features::analytics {
namespace {

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  // A terminate raised while reporting goes straight to the earlier handler.
  static std::atomic<bool> reporting{false};
  // exchange returns the old value, so only the first entry sees false and reports. The exception
  // pointer is null when terminate was called with no exception in flight.
  if (!reporting.exchange(true)) runtime::report_panic(std::current_exception());
  if (g_previous_terminate) g_previous_terminate();
  // Reached only when there is no earlier handler or it returns; a terminate handler must not
  // return.
  std::abort();
}

}  // namespace

events::PanicHook panic_event(const runtime::PanicInfo& info) {
  events::PanicHook event;
  event.message = info.message.empty() ? "unknown_panic" : info.message;
  if (info.file.empty() || info.file == "unknown_location") {
    event.location_file = "unknown_location";
    event.location_line = "0";
    event.location_column = "0";
  } else {
    event.location_file = info.file;
    event.location_line = std::to_string(info.line);
    event.location_column = std::to_string(info.column);
  }
  event.thread_name = info.thread_name.empty() ? "_unknown" : info.thread_name;
  return event;
}

void panic_hook_forwarder(const runtime::PanicInfo& info, const runtime::UnboundedSender<events::Event>& sender,
                          const runtime::PanicHook& previous) {
  if (previous) previous(info);
  // Without this check, a panic raised while tracking would queue another event for the same
  // thread and could repeat endlessly. It relies on panic_hook_thread setting its name before it
  // receives anything.
  if (runtime::thread_name() == kPanicHookThreadName) return;
  // A receiver that is gone drops the event.
  (void)sender.send(panic_event(info));
}

void panic_hook_thread(runtime::UnboundedReceiver<events::Event> receiver, std::shared_ptr<PanicForwardTarget> target) {
  runtime::set_thread_name(std::string(kPanicHookThreadName));
  while (auto event = receiver.recv_blocking()) {
    // The lock is held during the whole track call, so the destructor waits for a call in
    // progress. Events received after the pointer is cleared are taken off the queue and dropped.
    std::lock_guard lock(target->mutex);
    if (target->app) tracker::track(*target->app, std::move(*event));
  }
}

void install_terminate_handler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

std::unique_ptr<PanicHookInstallation> install_panic_hook(const shell::App& app) {
  auto [sender, receiver] = runtime::unbounded_channel<events::Event>();
  auto target = std::make_shared<PanicForwardTarget>();
  target->app = &app;
  runtime::PanicHook previous = runtime::panic_hook();
  auto installation = std::make_unique<PanicHookInstallation>(target, previous);
  try {
    // The thread is never joined, so it gets its own share of the target, which may outlive the
    // installation.
    std::thread(panic_hook_thread, std::move(receiver), target).detach();
  } catch (...) {
    // No forwarding thread: the receiver is gone and every send drops its event.
  }
  runtime::set_panic_hook([sender = std::move(sender), previous = std::move(previous)](const runtime::PanicInfo& info) {
    panic_hook_forwarder(info, sender, previous);
  });
  install_terminate_handler();
  return installation;
}

PanicHookInstallation::PanicHookInstallation(std::shared_ptr<PanicForwardTarget> target, runtime::PanicHook previous)
    : target_(std::move(target)), previous_(std::move(previous)) {}

PanicHookInstallation::~PanicHookInstallation() {
  {
    std::lock_guard lock(target_->mutex);
    target_->app = nullptr;
  }
  // This writes back the hook seen at installation, whatever is installed now, so nested
  // installations have to be destroyed in reverse order.
  runtime::set_panic_hook(std::move(previous_));
}

}  // namespace quenlo::features::analytics
