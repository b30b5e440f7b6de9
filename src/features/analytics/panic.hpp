#pragma once
// Panic reports: every panic (an exception escaping a spawned task, a failed
// QUENLO_ASSERT, std::terminate) becomes a PanicHook event. The hook runs on
// the panicking thread and only queues the event; the thread
// "analytics-panic-hook-thread" hands it to the tracker.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "features/analytics/events/events.hpp"
#include "runtime/channel.hpp"
#include "runtime/panic.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::analytics {

inline constexpr std::string_view kPanicHookThreadName = "analytics-panic-hook-thread";

// The application the forwarding thread tracks with, until the installation
// is undone (the application may be gone after that).
struct PanicForwardTarget {
  std::mutex mutex;
  const shell::App* app = nullptr;
};

// Undoes install_panic_hook when destroyed: the previous hook comes back and
// the forwarding thread no longer touches the application; the thread ends
// once the last copy of the hook is gone.
class PanicHookInstallation {
 public:
  PanicHookInstallation(std::shared_ptr<PanicForwardTarget> target, runtime::PanicHook previous);
  ~PanicHookInstallation();
  PanicHookInstallation(const PanicHookInstallation&) = delete;
  PanicHookInstallation& operator=(const PanicHookInstallation&) = delete;

 private:
  std::shared_ptr<PanicForwardTarget> target_;
  runtime::PanicHook previous_;
};

// Installs panic_hook_forwarder in place of the hook installed now (which it
// calls first) and starts the forwarding thread; also routes std::terminate
// through the hook. A thread that cannot start is ignored: panics are then
// only passed to the previous hook. Keep the result while `app` lives.
[[nodiscard]] std::unique_ptr<PanicHookInstallation> install_panic_hook(const shell::App& app);

// The installed hook, on the panicking thread: the previous hook first, then
// the event on the channel (never waits); nothing for a panic on the
// forwarding thread itself.
void panic_hook_forwarder(const runtime::PanicInfo& info, const runtime::UnboundedSender<events::Event>& sender,
                          const runtime::PanicHook& previous);

// The forwarding thread's body: tracks every event until the channel closes.
void panic_hook_thread(runtime::UnboundedReceiver<events::Event> receiver, std::shared_ptr<PanicForwardTarget> target);

// The event of one panic.
events::PanicHook panic_event(const runtime::PanicInfo& info);

// Makes std::terminate report the exception in flight (if any) as a panic
// before the earlier terminate handler ends the process. Once per process.
void install_terminate_handler();

namespace detail {
inline std::string assertion_message(const char* condition) { return std::string("assertion failed: ") + condition; }
inline std::string assertion_message(const char*, std::string message) { return message; }
}  // namespace detail

}  // namespace quenlo::features::analytics

// A broken invariant: panics (throws runtime::Panic located here) when the
// condition is false. QUENLO_ASSERT(cond) or QUENLO_ASSERT(cond, "message").
#define QUENLO_ASSERT(cond, ...)                                                                             \
  do {                                                                                                       \
    if (!(cond)) [[unlikely]]                                                                                \
      ::quenlo::runtime::panic(::quenlo::features::analytics::detail::assertion_message(#cond __VA_OPT__(, ) \
                                                                                            __VA_ARGS__));   \
  } while (false)
