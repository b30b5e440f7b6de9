/*
 * Validates the dependencies under the downloader's claim and sorts the outcome into one of three
 * kinds. Before a download, a problem or a validation that could not run asks for the download,
 * with no error status or report; after one, the same outcome is final and is emitted and
 * reported. Progress runs beside the work: validate() takes the sender, a spawned forwarder the
 * receiver, and run() joins the forwarder before it judges the result. The start is tracked for
 * each run, the duration only for a fully valid one.
 */
#include "features/bootstrap/delegate_deps_validate.hpp"

#include <nlohmann/json.hpp>

#include "features/analytics/tracker.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "features/bootstrap/delegate_errors.hpp"
#include "features/bootstrap/forwarder.hpp"
#include "features/deps/downloader.hpp"
#include "features/deps/provider.hpp"
#include "runtime/sync.hpp"

namespace quenlo::features::bootstrap::delegate_deps_validate {
namespace {

// True for an empty map as well, so a result without dependencies ends as AllValid.
bool all_success(const ValidationStatuses& statuses) {
  for (const auto& [name, status] : statuses)
    if (status.type != ValidationStatus::Type::Success) return false;
  return true;
}

// The operation under the busy flag; the sender goes with it, which closes
// the forwarder's channel.
runtime::Task<Result<ValidationStatuses>> validate(Bootrstrapper bootstrapper,
                                                   runtime::Sender<ValidationStatuses> sender) {
  // The download stage claims the same downloader, so a refusal here can also mean that a download
  // is under way.
  std::optional<deps::downloader::Claim> claim = bootstrapper.downloader().claim();
  if (!claim) {
    // Ends the sender at the co_return, so that the forwarder sees the channel close and the join
    // in run() can complete.
    [[maybe_unused]] const runtime::Sender<ValidationStatuses> dropped = std::move(sender);
    co_return fail("deps-downloader-already-in-progress");
  }
  const deps::provider::Provider& provider = bootstrapper.downloader().provider();
  Result<std::vector<deps::provider::ExecutableDependency>> list = co_await provider.config();
  if (!list) {
    [[maybe_unused]] const runtime::Sender<ValidationStatuses> dropped = std::move(sender);
    claim->release();
    co_return fail(std::move(list).error().context("deps-validate"));
  }
  // Gives a plain map, not a Result: from here on a dependency's failure shows only in its own
  // status, and validate() as a whole succeeds.
  ValidationStatuses statuses = co_await provider.validate_all(std::move(*list), std::move(sender));
  claim->release();
  co_return statuses;
}

}  // namespace

runtime::Task<Outcome> run(Bootrstrapper bootstrapper, bool show, bool is_after_downloading) {
  // The steady clock keeps a change of the system time during validation out of the duration.
  const auto started = std::chrono::steady_clock::now();
  analytics::tracker::track(bootstrapper.app(), analytics::events::DependenciesValidationStart{});

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = runtime::channel<ValidationStatuses>(1);
  runtime::JoinSet<void> forwarding;
  forwarding.spawn(forwarder::forward_validation(bootstrapper, show, is_after_downloading, stop, std::move(receiver)));
  Result<ValidationStatuses> result = co_await validate(bootstrapper, std::move(sender));
  // Shown progress ends on each dependency's final state: the forwarder
  // passes on what was published and ends as the channel closes. Unshown,
  // it stops at once instead of pausing over what is left.
  if (!show) stop->store(true);
  // Statuses emitted after this join come after the forwarder's last one. Without it, a late
  // progress status could replace the final error in the UI.
  std::optional<Result<void>> forwarded = co_await forwarding.join_next();
  if (forwarded) ignore_error(*forwarded, "a forwarder that threw went to the panic hook");
  stop->store(true);

  if (result && all_success(*result)) {
    analytics::events::DependenciesValidationSuccess success;
    success.duration_millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    analytics::tracker::track(bootstrapper.app(), success);
    co_return Outcome{.kind = Outcome::Kind::AllValid, .statuses = std::move(*result)};
  }
  // The same map {a: Success, b: Error} takes two ways: before a download it is returned with
  // NeedsDownload, after one it goes out in the error status and the returned Failed outcome has
  // an empty map.
  if (!is_after_downloading) {
    ignore_error(result, "before a download, a validation that could not run asks for one");
    // The result is tested before it is moved from; an error gives an empty map, which names no
    // dependency as valid.
    ValidationStatuses found = result ? std::move(*result) : ValidationStatuses();
    co_return Outcome{.kind = Outcome::Kind::NeedsDownload, .statuses = std::move(found)};
  }
  if (result) {
    const Status failed =
        status::DepsValidationError{.is_after_downloading = true, .message = "deps-validation-error", .statuses = *result};
    bootstrapper.emit_state(failed, false);
    // A DepsValidation is built only to borrow its serialised "statuses". The report files them
    // under "results", unlike the UI's form.
    nlohmann::json details{{"results", to_json_value(status::DepsValidation{.is_after_downloading = true,
                                                                             .statuses = *result})["statuses"]}};
    delegate_errors::report(bootstrapper, Error::msg("one-of-deps-validation-failed"), std::move(details));
  } else {
    const std::string cause = result.error().message();
    const Status failed = status::DepsValidationError{
        .is_after_downloading = true, .message = "deps-validation-error-no-results " + cause, .statuses = {}};
    bootstrapper.emit_state(failed, false);
    delegate_errors::report(bootstrapper, Error::msg("deps-validation-finish-failed " + cause), nlohmann::json::object());
  }
  co_return Outcome{.kind = Outcome::Kind::Failed, .statuses = {}};
}

}  // namespace quenlo::features::bootstrap::delegate_deps_validate
