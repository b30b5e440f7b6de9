/*
 * Carries a file manager action from its user data string to the media-files queue. send_request
 * builds a request and puts it on the handler's channel without waiting; run_requests takes them
 * off one by one, picks a route and hands the files over. install_handler must run before
 * install_provider, which looks the handler up and takes its receiving end. Requests sent between
 * the two wait in the channel. Failures on the way go to analytics, and those of the handover also
 * to the web UI.
 */
#include "features/fscontextmenu/fscontextmenu.hpp"

#include <utility>

#ifdef QUENLO_TEST_BUILD
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#endif

#include "features/frontend_events/events.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/input_file.hpp"
#include "shell/app.hpp"

namespace quenlo::features::fscontextmenu {
namespace {

// What differs between the three actions once the paths are known: the source recorded, whether
// the queue may start by itself, and the id for a failure.
struct Route {
  mf::MediaFileSource source;
  mf::NewFilesMode mode;
  std::string_view error_id;
};

// Must not be given an Error: the last std::get would throw, since it takes whatever is left to be
// CompressHere.
std::vector<mf::InputFile> records_of(const FsContextMenuRequest& request) {
  if (const auto* open = std::get_if<request::OpenFiles>(&request)) return mf::input_files_from_paths(open->paths);
  if (const auto* compress = std::get_if<request::Compress>(&request))
    return mf::input_files_from_paths(compress->paths);
  // Next to each original, whatever the saved presets say; the rest stays theirs.
  std::vector<mf::InputFile> files = mf::input_files_from_paths(std::get<request::CompressHere>(request).paths);
  for (auto& file : files) {
    mf::CurrentFileParams params;
    params.outputDirectory = mf::file_params::SameAsInput{};
    file.params = std::move(params);
  }
  return files;
}

// An Error would fall through to the CompressHere route, so run_requests filters errors out first.
Route route_of(const FsContextMenuRequest& request) {
  if (std::holds_alternative<request::OpenFiles>(request))
    return {mf::source::FsContextMenuAddFiles{}, mf::NewFilesMode::JustAdd, "fscontextmenu-open-files-error"};
  if (std::holds_alternative<request::Compress>(request))
    return {mf::source::FsContextMenuCompress{}, mf::NewFilesMode::TriggerIfIdle,
            "fscontextmenu-compress-handle-files-error"};
  return {mf::source::FsContextMenuCompressHere{}, mf::NewFilesMode::TriggerIfIdle,
          "fscontextmenu-compress-here-handle-files-error"};
}

// The request and route are taken by value because the coroutine outlives its caller's
// expressions; the handler's shared_ptr keeps it alive across the wait.
runtime::Task<Result<void>> hand_over(shell::App& app, FsContextMenuRequest request, Route route) {
  const auto handler = app.state().try_get<mf::Handler>();
  if (!handler) co_return fail("mf-handler-not-managed");
  CO_TRY_VOID(co_await mf::Handler::handle_new_files(handler, records_of(request), std::move(route.source), route.mode));
  co_return Result<void>{};
}

#ifdef QUENLO_TEST_BUILD
// The test build's hold: while the file that QUENLO_TEST_HOLD_FS_CONTEXT_MENU_WHILE
// names exists, the request just taken waits and the later ones wait in the
// channel, so that a test can fill it. Said once on standard error.
runtime::Task<void> held_while_asked() {
  const char* hold = std::getenv("QUENLO_TEST_HOLD_FS_CONTEXT_MENU_WHILE");
  if (!hold || !*hold) co_return;
  bool told = false;
  while (true) {
    std::error_code missing;
    // A failed check also counts as "gone" and ends the hold, so an unreadable path cannot block
    // the task.
    if (!std::filesystem::exists(hold, missing)) break;
    // The exchange returns the old value, so only the first round prints.
    if (!std::exchange(told, true)) std::fputs("fscontextmenu-test-held\n", stderr);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}
#endif

}  // namespace

FsContextMenuRequest request_for(std::string_view user_data, std::vector<std::string> paths) {
  if (user_data == kOpenFiles) return request::OpenFiles{std::move(paths)};
  if (user_data == kCompress) return request::Compress{std::move(paths)};
  if (user_data == kCompressHere) return request::CompressHere{std::move(paths)};
  // The paths are dropped here. Example: "foo" becomes an Error with the text "unknown_action
  // foo", which travels the channel like any other request and is reported at its turn.
  return request::Error{"unknown_action " + std::string(user_data)};
}

// Delegates so that both ends of one channel can be split over two members.
Handler::Handler(shell::App& app) : Handler(app, runtime::channel<FsContextMenuRequest>(kChannelCapacity)) {}

Handler::Handler(shell::App& app, std::pair<RequestSender, RequestReceiver> ends)
    : app_(app), sender_(std::move(ends.first)), receiver_(std::move(ends.second)) {}

bool Handler::send(FsContextMenuRequest request) const {
  return sender_.try_send(std::move(request)) == runtime::TrySend::ok;
}

std::optional<RequestReceiver> Handler::take_receiver() {
  std::lock_guard lock(mutex_);
  // Leaves the member empty, so a second caller gets nothing and two tasks can never read the same
  // channel.
  return std::exchange(receiver_, std::nullopt);
}

runtime::Task<void> run_requests(shell::App& app, RequestReceiver requests) {
  while (true) {
    std::optional<FsContextMenuRequest> request = co_await requests.recv();
    // An empty result means that no sender is left. The Handler holds one itself, so the loop
    // lasts at least as long as the Handler does.
    if (!request) co_return;
#ifdef QUENLO_TEST_BUILD
    co_await held_while_asked();
#endif
    if (const auto* error = std::get_if<request::Error>(&*request)) {
      app.report_error("fscontextmenu-event-error", Error::msg(error->text));
      continue;
    }
    const Route route = route_of(*request);
    // Views a string literal, so it stays valid after the request has been moved away and the
    // handover awaited.
    const std::string_view id = route.error_id;
    Result<void> handed = co_await hand_over(app, std::move(*request), route);
    // A failed handover is reported and the loop goes on, so one bad request does not stop the
    // later ones.
    if (!handed) report_error(app, id, handed.error());
  }
}

void report_error(shell::App& app, std::string_view id, const Error& error) {
  app.report_error(id, error);
  ignore_error(frontend_events::emit_core_error(app, id, error, error.render()), "the error is tracked already");
}

bool send_request(shell::App& app, std::string_view user_data, std::vector<std::string> paths) {
  const auto handler = app.state().try_get<Handler>();
  // False covers three cases alike: no handler installed, a full channel, and an ended task.
  return handler && handler->send(request_for(user_data, std::move(paths)));
}

void install_handler(const corvane::install::Setup& setup) {
  setup.app.manage(std::make_shared<Handler>(setup.app));
}

void install_provider(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  const auto handler = app.state().try_get<Handler>();
  if (!handler) {
    app.report_error("fscontextmenu-handler-init-error", Error::msg("fscontextmenu-handler-missing"));
    return;
  }
  // Taken already: a provider runs, nothing to report.
  std::optional<RequestReceiver> receiver = handler->take_receiver();
  // The receiver moves into the task, which then owns it until it ends.
  if (!receiver) return;
  if (!app.spawn(run_requests(app, std::move(*receiver))))
    app.report_error("fscontextmenu-handler-init-error", Error::msg("fscontextmenu-task-not-started"));
}

}  // namespace quenlo::features::fscontextmenu
