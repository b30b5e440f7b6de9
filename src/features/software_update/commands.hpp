#pragma once
// The web UI's software-update commands. This build has no updater: the
// state is fixed apart from the running version, the setters are accepted
// and dropped, and no check ever finds an update.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::shell {
class App;
}

namespace quenlo::features::software_update::commands {

// {"isUpdaterAvailable","currentVersion","automaticChecksEnabled",
//  "checkIntervalSeconds","lastCheckedAtMillis"}, in that order; the version
// is the application context's.
runtime::Task<Result<nlohmann::ordered_json>> get_state(shell::App& app);
runtime::Task<Result<void>> set_automatic_checks_enabled(bool enabled);
runtime::Task<Result<void>> set_check_interval_seconds(std::uint64_t seconds);
// {"update": null}
runtime::Task<Result<nlohmann::ordered_json>> check_now();
runtime::Task<Result<void>> install_pending_update();

}  // namespace quenlo::features::software_update::commands
