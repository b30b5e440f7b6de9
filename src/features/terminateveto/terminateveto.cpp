/*
 * Turns quit requests into one of three outcomes: quit now, ask the user, or cancel the jobs and
 * quit. Each request travels as a timestamp through a one-slot channel to the loop in run, where
 * decide weighs it against the engine's busy count and the recent timestamps. The dialog runs in a
 * task of its own, so the loop can go on counting requests while it is open. Forced and confirmed
 * quits both end in cleanup. Until install has put the handler into the app state, requests are
 * held as a flag in Pending.
 */
#include "features/terminateveto/terminateveto.hpp"

#include <functional>
#include <optional>
#include <string>

#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/state_jobs.hpp"
#include "features/frontend_events/events.hpp"
#include "features/l10n/localiser.hpp"
#include "features/mf/handler.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"
#include "shell/dialogs.hpp"
#include "shell/run_events.hpp"

namespace quenlo::features::terminateveto {
namespace {

constexpr std::string_view kMainWindowLabel = "main";

// Orders the install of the veto against requests made meanwhile: a request
// either finds the veto or is left here for the install to send.
struct Pending {
  std::mutex mutex;
  // A flag, not a count: three requests made before the install reach the loop as one, so they do
  // not add up towards a forced quit.
  bool requested = false;  // guarded by mutex
};

// Reads the object back instead of returning the new one, so that callers lock the one the app
// state holds.
std::shared_ptr<Pending> pending(shell::App& app) {
  app.manage(std::make_shared<Pending>());
  return app.state().get<Pending>();
}

// A missing media handler is an error, not "idle": decide reports it and drops the request without
// quitting.
Result<bool> jobs_busy(const shell::App& app) {
  const auto media = app.state().try_get<mf::Handler>();
  if (!media) return fail("terminate-veto-media-files-handler-missing");
  return media->engine()->jobs.busy_count() > 0;
}

// The ids double as fallback texts when no localiser is managed.
shell::QuitConfirmation quit_texts(const shell::App& app) {
  shell::QuitConfirmation texts{.message = "terminate_veto_dialog_message",
                                .confirm = "terminate_veto_dialog_confirm_button",
                                .cancel = "terminate_veto_dialog_cancel_button"};
  if (const auto localiser = l10n::Localiser::try_managed(app)) {
    texts.message = localiser->get(texts.message);
    texts.confirm = localiser->get(texts.confirm);
    texts.cancel = localiser->get(texts.cancel);
  }
  return texts;
}

runtime::Task<Result<bool>> ask(const shell::App& app) {
  const auto dialogs = app.state().try_get<shell::Dialogs>();
  if (!dialogs) co_return fail("terminate-veto-dialogs-missing");
  shell::QuitConfirmation texts = quit_texts(app);
  co_return co_await dialogs->confirm_quit(std::move(texts));
}

// The dialog is answered: the main window no longer asks for attention.
void end_attention(shell::App& app) {
  std::function<void()> end = [&app] {
    if (const auto main = app.get_window(kMainWindowLabel)) ignore_error(main->end_user_attention(), "only a hint");
  };
  ignore_error(runtime::post_to_main_thread(std::move(end)), "only a hint");
}

runtime::Task<void> decide(std::shared_ptr<Handler> handler, Request at) {
  shell::App& app = handler->app();
  const Result<bool> busy = jobs_busy(app);
  if (!busy) {
    app.report_error("terminate-veto-new-request-handle-error", busy.error());
    co_return;
  }
  // Queued jobs that have not started hold nothing.
  if (!*busy) {
    app.request_exit(shell::kOwnQuitExitCode);
    co_return;
  }
  // Counted before the dialog is claimed, so that requests made while it is open still add up to a
  // forced quit.
  if (handler->insists(at)) {
    co_await cleanup(handler);
    co_return;
  }
  // An open dialog stands for this request too.
  if (!handler->claim_dialog()) co_return;
  frontend_events::request_user_attention(app);
  // confirm gives the claim back after the answer. When it cannot be spawned, it has to be
  // released here, or no later request could open a dialog.
  if (!app.spawn(confirm(handler))) handler->release_dialog();
}

}  // namespace

std::pair<std::shared_ptr<Handler>, RequestReceiver> Handler::create(shell::App& app) {
  auto [sender, receiver] = runtime::channel<Request>(1);
  return {std::make_shared<Handler>(app, std::move(sender)), std::move(receiver)};
}

std::shared_ptr<Handler> Handler::try_managed(const shell::App& app) { return app.state().try_get<Handler>(); }

// With requests at 0, 4000, 9000 and 9999 ms all four are kept and the last one forces the quit.
// Were the last at 10000, the first would drop out (0 + 10000 is not above 10000) and three are
// too few.
bool Handler::insists(Request at) {
  std::lock_guard lock(mutex_);
  timestamps_.push_back(at);
  std::deque<Request> kept;
  // Adds to t instead of subtracting from `at`, which is unsigned and would wrap below 10000.
  for (const Request t : timestamps_)
    if (t + kInsistenceWindowMs > at) kept.push_back(t);
  timestamps_ = std::move(kept);
  return timestamps_.size() >= kForcingAttempts;
}

Request now(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // A negative count cast to the unsigned type would become a huge time.
  return ms < 0 ? Request{0} : static_cast<Request>(ms);
}

runtime::Task<void> send_terminate_request(RequestSender sender) {
  Result<void> sent = co_await sender.send(now());
  ignore_error(sent, "the loop is gone: the application is ending anyway");
}

void request_termination(shell::App& app) {
  const auto kept = pending(app);
  // Covers both the lookup and the flag: otherwise the install could read the flag between them
  // and this request would never be sent.
  std::lock_guard lock(kept->mutex);
  if (const auto veto = Handler::try_managed(app)) {
    app.spawn(send_terminate_request(veto->sender()));
    return;
  }
  kept->requested = true;
}

runtime::Task<void> run(std::shared_ptr<Handler> handler, RequestReceiver requests) {
  while (true) {
    std::optional<Request> request = co_await requests.recv();
    if (!request) co_return;
    co_await decide(handler, *request);
  }
}

runtime::Task<void> confirm(std::shared_ptr<Handler> handler) {
  shell::App& app = handler->app();
  Result<bool> answer = co_await ask(app);
  // Released whatever the answer, so after a refusal or a failed dialog the next request can ask
  // again.
  handler->release_dialog();
  if (!answer) app.report_error("terminate-veto-confirm-error", answer.error());
  // A failed dialog counts as a refusal.
  const bool confirmed = answer && *answer;
  if (confirmed) co_await cleanup(handler);
  end_attention(app);
}

runtime::Task<void> cleanup(std::shared_ptr<Handler> handler) {
  shell::App& app = handler->app();
  if (const auto media = app.state().try_get<mf::Handler>()) {
    mf::CancelJobReason reason = mf::CancelJobReason::make(std::string(kCancelReason));
    Result<void> cancelled = co_await mf::Handler::cancel_all(media, std::move(reason), true, false);
    ignore_error(cancelled, "the application quits all the same");
  }
  app.request_exit(shell::kOwnQuitExitCode);
}

void install(const corvane::install::Setup& setup, const Result<void>& quit_route) {
  shell::App& app = setup.app;
  auto [handler, requests] = Handler::create(app);
  app.spawn(run(handler, std::move(requests)));
  if (!quit_route) {
    app.report_error("terminate-veto-handler-init-error",
                     Error(quit_route.error()).context("terminate-veto").context("app-initialise-setup-macos-app"));
    return;
  }
  const auto kept = pending(app);
  std::lock_guard lock(kept->mutex);
  // Copied first, because handler is given away on the next line.
  const RequestSender sender = handler->sender();
  app.manage(std::move(handler));
  if (std::exchange(kept->requested, false)) app.spawn(send_terminate_request(sender));
}

}  // namespace quenlo::features::terminateveto
