/*
 * Runs the downloads under the downloader's claim while a second task turns the published
 * snapshots into UI statuses. The two meet over a channel: the sender goes into download(), the
 * receiver into the forwarder, and the end of the sender is what lets the forwarder finish. run()
 * joins the forwarder before it emits its own final status, so no progress status can follow that
 * one. A failure comes out as false after one error status and one report; download() tracks its
 * own analytics events while it still holds the claim.
 */
#include "features/bootstrap/delegate_deps_download.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "features/analytics/tracker.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "features/bootstrap/delegate_errors.hpp"
#include "features/bootstrap/forwarder.hpp"
#include "features/deps/downloader.hpp"
#include "features/deps/provider.hpp"
#include "runtime/sync.hpp"

namespace quenlo::features::bootstrap::delegate_deps_download {
namespace {

// An empty map passes, since no entry contradicts success. A single entry in another state, Queued
// and Progress included, makes the answer false.
bool all_success(const DownloaderStatuses& statuses) {
  for (const auto& [name, status] : statuses)
    if (status.type != DownloaderStatus::Type::Success) return false;
  return true;
}

// Wall-clock milliseconds since `from`; 0 when the clock went back.
std::int64_t millis_since(std::chrono::system_clock::time_point from) {
  // A start at 10,000 ms and a clock set back to 9,400 give -600, which the max below turns into
  // 0; 10,000 to 12,500 gives 2,500.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - from);
  return std::max<std::int64_t>(0, elapsed.count());
}

runtime::Task<Result<DownloaderStatuses>> download(Bootrstrapper bootstrapper, ValidationStatuses validated,
                                                   runtime::Sender<DownloaderStatuses> sender) {
  const deps::downloader::Downloader& downloader = bootstrapper.downloader();
  std::optional<deps::downloader::Claim> claim = downloader.claim();
  if (!claim) {
    // Moving the sender into a local ends it at the co_return. Left in the parameter, it could
    // live as long as the coroutine's frame and hold the channel open while run() waits for the
    // forwarder.
    [[maybe_unused]] const runtime::Sender<DownloaderStatuses> dropped = std::move(sender);
    co_return fail("downloader-already-in-progress");
  }
  // Taken after the claim, so a refused claim has neither a start event nor a duration. The time
  // covers fetching the list as well as the downloads.
  const auto started = std::chrono::system_clock::now();
  analytics::tracker::track(bootstrapper.app(), analytics::events::DependenciesDownloadStart{});
  Result<DownloaderStatuses> result;
  Result<std::vector<deps::provider::ExecutableDependency>> list = co_await downloader.provider().config();
  if (list) {
    result = co_await downloader.force_download_all(std::move(*list), std::move(validated), std::move(sender));
  } else {
    [[maybe_unused]] const runtime::Sender<DownloaderStatuses> dropped = std::move(sender);
    result = fail(std::move(list).error().context("deps-downloader-force-download"));
  }
  const std::int64_t duration = millis_since(started);
  if (result) {
    analytics::events::DependenciesDownloadSuccess success;
    success.duration_millis = duration;
    analytics::tracker::track(bootstrapper.app(), success);
  } else {
    nlohmann::json payload{{"duration_millis", duration}};
    analytics::tracker::track(bootstrapper.app(), analytics::events::Event::non_fatal_error_with_payload(
                                                      "downloader-try-force-download-error", result.error(), payload));
  }
  // Released once the outcome has been tracked. The refused-claim return above holds nothing to
  // release.
  claim->release();
  co_return result;
}

}  // namespace

runtime::Task<bool> run(Bootrstrapper bootstrapper, ValidationStatuses validated, bool show) {
  // Written here and only read by the forwarder, which looks at it after each receive. It is
  // shared so that it lives as long as either side needs it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = runtime::channel<DownloaderStatuses>(1);
  runtime::JoinSet<void> forwarding;
  forwarding.spawn(forwarder::forward_download(bootstrapper, show, stop, std::move(receiver)));
  Result<DownloaderStatuses> result = co_await download(bootstrapper, std::move(validated), std::move(sender));
  // Shown progress ends on each dependency's final state: the forwarder
  // passes on what was published and ends as the channel closes. Unshown,
  // it stops at once instead of pausing over what is left.
  if (!show) stop->store(true);
  std::optional<Result<void>> forwarded = co_await forwarding.join_next();
  if (forwarded) ignore_error(*forwarded, "a forwarder that threw went to the panic hook");
  stop->store(true);

  if (result && all_success(*result)) {
    // Success is emitted only when the run is shown; the error statuses below go out whatever
    // `show` says.
    if (show) bootstrapper.emit_state(status::DepsDownloading{.statuses = std::move(*result)}, false);
    co_return true;
  }
  // A result here means the download ran to its end with some dependency not successful: {a:
  // Success, b: Error} lands here, and the map tells the UI and the report which one failed.
  if (result) {
    const Status failed = status::DepsDownloadingError{.message = "deps-downloading-error", .statuses = *result};
    bootstrapper.emit_state(failed, false);
    // Takes the member out of the emitted status's own JSON, so the report and the UI carry the
    // same per-dependency forms.
    nlohmann::json details{{"statuses", to_json_value(failed)["statuses"]}};
    delegate_errors::report(bootstrapper, Error::msg("one-of-deps-downloading-failed"), std::move(details));
  } else {
    // Without a result there is no per-dependency state to show, so the cause goes into the
    // message and the map stays empty.
    const std::string cause = result.error().message();
    const Status failed =
        status::DepsDownloadingError{.message = "deps-downloading-error-no-results " + cause, .statuses = {}};
    bootstrapper.emit_state(failed, false);
    delegate_errors::report(bootstrapper, Error::msg("deps-downloading-finish-failed " + cause),
                            nlohmann::json::object());
  }
  co_return false;
}

}  // namespace quenlo::features::bootstrap::delegate_deps_download
