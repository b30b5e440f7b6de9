/*
 * Decodes and encodes a variable's row through the codec, and joins the two names into its key.
 */
#include "features/ext/storage_variables/entity.hpp"

#include <nlohmann/json.hpp>

namespace quenlo::features::ext::storage_variables {

Result<VariableEntity> VariableEntity::from_json(const nlohmann::json& value) {
  return with_context(codec::read_value<VariableEntity>(value),
                      "store-cli-extensions-variables-entity-from-json-value-error");
}

std::string VariableEntity::to_json() const { return codec::to_json_text(*this); }

std::string entity_key(std::string_view extension_name, std::string_view variable_name) {
  std::string key;
  // Makes room for both names and the dash at once: "ext" and "key" need 3 + 1 + 3 = 7 characters.
  key.reserve(extension_name.size() + 1 + variable_name.size());
  key.append(extension_name).append("-").append(variable_name);
  return key;
}

}  // namespace quenlo::features::ext::storage_variables
