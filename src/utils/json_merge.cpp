#include "utils/json_merge.hpp"

namespace quenlo::utils::json {
namespace {

// RFC 7396 MergePatch(target, patch), in place. nlohmann's merge_patch is not
// used: merge_override's null rules differ at the top level.
void merge_patch(nlohmann::json& target, const nlohmann::json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = nlohmann::json::object();
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      target.erase(key);
    } else {
      merge_patch(target[key], value);
    }
  }
}

}  // namespace

nlohmann::json merge_override(const nlohmann::json& base, const nlohmann::json& override) {
  if (base.is_null()) return override;
  if (override.is_null()) return base;
  nlohmann::json out = base;
  merge_patch(out, override);
  return out;
}

}  // namespace quenlo::utils::json
