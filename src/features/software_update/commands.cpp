/*
 * Answers the update commands without keeping any state: get_state looks up the running version
 * and fills in the rest with constants, so its answer is the same before and after a setter call.
 */
#include "features/software_update/commands.hpp"

#include "shell/app.hpp"
#include "shell/context/context.hpp"

namespace quenlo::features::software_update::commands {

namespace {
// One day: 24 * 60 * 60.
constexpr std::uint64_t kCheckIntervalSeconds = 86400;
}

runtime::Task<Result<nlohmann::ordered_json>> get_state(shell::App& app) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the fields in the answer.
  nlohmann::ordered_json state;
  state["isUpdaterAvailable"] = false;
  state["currentVersion"] = shell::context::application_version(app.context());
  state["automaticChecksEnabled"] = true;
  state["checkIntervalSeconds"] = kCheckIntervalSeconds;
  state["lastCheckedAtMillis"] = nullptr;
  co_return state;
}

runtime::Task<Result<void>> set_automatic_checks_enabled(bool) { co_return Result<void>{}; }

runtime::Task<Result<void>> set_check_interval_seconds(std::uint64_t) { co_return Result<void>{}; }

runtime::Task<Result<nlohmann::ordered_json>> check_now() {
  nlohmann::ordered_json answer;
  answer["update"] = nullptr;
  co_return answer;
}

runtime::Task<Result<void>> install_pending_update() { co_return Result<void>{}; }

}  // namespace quenlo::features::software_update::commands
