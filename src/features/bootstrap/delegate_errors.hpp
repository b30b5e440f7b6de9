#pragma once
// A failed bootstrap step, reported to analytics as
// "bootstrapper-initialise-error" with the run's duration merged into its details.
#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "features/bootstrap/fwd.hpp"

namespace quenlo::features::bootstrap::delegate_errors {

inline constexpr std::string_view kReportId = "bootstrapper-initialise-error";

// Never fails towards the caller.
void report(const Bootrstrapper& bootstrapper, const Error& error, nlohmann::json details) noexcept;

}  // namespace quenlo::features::bootstrap::delegate_errors
