#pragma once
// Quitting never silently kills running media jobs. Every quit request that
// is not the application's own comes here as a termination request: with
// nothing busy the application quits at once; otherwise the user is asked,
// and on confirmation the jobs are cancelled first. Four requests within ten
// seconds quit without waiting for the answer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "corvane/install/setup.hpp"
#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::terminateveto {

// When a request was made: milliseconds since the Unix epoch (0 before it).
using Request = unsigned __int128;
using RequestSender = runtime::Sender<Request>;
using RequestReceiver = runtime::Receiver<Request>;

inline constexpr Request kInsistenceWindowMs = 10000;
inline constexpr std::size_t kForcingAttempts = 4;
inline constexpr std::string_view kCancelReason = "terminate-veto-cleanup";

// Shared by everything that holds it: the loop, the open dialog, the senders.
class Handler {
 public:
  // The handler and the receiving side of its new one-request channel.
  static std::pair<std::shared_ptr<Handler>, RequestReceiver> create(shell::App& app);
  static std::shared_ptr<Handler> try_managed(const shell::App& app);

  shell::App& app() const { return app_; }
  const RequestSender& sender() const { return sender_; }

  // Claims the one dialog: false when it is open already.
  bool claim_dialog() { return !dialog_shown_.exchange(true); }
  void release_dialog() { dialog_shown_ = false; }
  // Keeps `at` with the requests of the window before it: whether they
  // are enough to force the quit.
  bool insists(Request at);

  Handler(shell::App& app, RequestSender sender) : app_(app), sender_(std::move(sender)) {}

 private:
  shell::App& app_;
  const RequestSender sender_;
  std::atomic<bool> dialog_shown_{false};
  std::mutex mutex_;
  std::deque<Request> timestamps_;  // guarded by mutex_
};

// The time of a request made now.
Request now(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// Sends one request made now, waiting for room; dropped when the loop is gone.
runtime::Task<void> send_terminate_request(RequestSender sender);

// One termination request for the app's veto. One asked before the veto
// exists (a signal during the start) is kept and sent once it is installed.
void request_termination(shell::App& app);

// Decides each request in arrival order.
runtime::Task<void> run(std::shared_ptr<Handler> handler, RequestReceiver requests);
// Asks the user; on confirmation cleans up.
runtime::Task<void> confirm(std::shared_ptr<Handler> handler);
// Cancels every job (a failure changes nothing), then quits.
runtime::Task<void> cleanup(std::shared_ptr<Handler> handler);

// Builds the handler and starts its loop. The quit signals are its way in
// from the system: when they could not be routed (`quit_route`), that is
// reported as "terminate-veto-handler-init-error" and the handler is left out.
void install(const corvane::install::Setup& setup, const Result<void>& quit_route);

}  // namespace quenlo::features::terminateveto
