#pragma once
// Applying an override to base presets (per-file, per-directory, job records).
#include <nlohmann/json.hpp>

namespace quenlo::utils::json {

// A JSON Merge Patch (RFC 7396) of `override` onto `base`, except that a null
// base gives the override as it is (nulls inside it kept), and a null override
// gives the base. Neither input changes.
nlohmann::json merge_override(const nlohmann::json& base, const nlohmann::json& override);

}  // namespace quenlo::utils::json
