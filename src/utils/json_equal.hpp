#pragma once
// Deep equality of JSON values as the stores of differences need it: an
// integer never equals a number written with a decimal point or an exponent
// (1 and 1.0 differ), which nlohmann's == does not keep apart.
#include <nlohmann/json.hpp>

namespace quenlo::utils::json {

bool same_json(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace quenlo::utils::json
