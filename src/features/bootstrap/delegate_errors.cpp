/*
 * Sends a failed step to analytics as one event, with the run's elapsed time merged into the
 * caller's details.
 */
#include "features/bootstrap/delegate_errors.hpp"

#include "features/analytics/tracker.hpp"
#include "features/bootstrap/bootstrapper.hpp"

namespace quenlo::features::bootstrap::delegate_errors {

void report(const Bootrstrapper& bootstrapper, const Error& error, nlohmann::json details) noexcept {
  nlohmann::json payload;
  try {
    // A merge patch: the details' members stay, "duration_millis" is added or replaced.
    const nlohmann::json patch{{"duration_millis", static_cast<long long>(bootstrapper.elapsed_millis())}};
    payload = std::move(details);
    // The patch wins over the details: a "duration_millis" of 5 becomes 1200 when 1200 ms have
    // elapsed. Details that are not an object are replaced by one.
    payload.merge_patch(patch);
  } catch (const std::exception& e) {
    // The event still goes out, with the merge's failure in place of the details.
    payload = nlohmann::json{{"error", "json-merge-failed"}, {"details", e.what()}};
  }
  analytics::tracker::track_error_with_payload(bootstrapper.app(), kReportId, error, std::move(payload));
}

}  // namespace quenlo::features::bootstrap::delegate_errors
