#pragma once
// One stored value of an extension variable, as a row of the variables table
// holds it, and the row's key.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/codec.hpp"
#include "error/error.hpp"

namespace quenlo::features::ext::storage_variables {

namespace entity_value {
struct String {
  std::string value;
  bool operator==(const String&) const = default;
};
template <class = void>
auto describe(codec::of<String>) { return codec::record("String", codec::field("value", &String::value)); }
}  // namespace entity_value

// Text is the only kind of value.
using VariableEntityValue = std::variant<entity_value::String>;
namespace entity_value {
template <class = void>
auto describe(codec::of<VariableEntityValue>) {
  return codec::tagged("type", "VariableEntityValue", codec::variant<String>("String"));
}
}  // namespace entity_value

struct VariableEntity {
  std::string extensionName;
  std::string variableName;
  std::optional<VariableEntityValue> variableValue;  // none: no value stored

  bool operator==(const VariableEntity&) const = default;

  // Fails under "store-cli-extensions-variables-entity-from-json-value-error".
  static Result<VariableEntity> from_json(const nlohmann::json& value);
  std::string to_json() const;
};
template <class = void>
auto describe(codec::of<VariableEntity>) {
  using E = VariableEntity;
  return codec::record("VariableEntity", codec::field("extensionName", &E::extensionName),
                       codec::field("variableName", &E::variableName),
                       codec::optional("variableValue", &E::variableValue));
}

// The row key: extension name, "-", variable name. Not unique ("a-b" + "c"
// and "a" + "b-c" meet), so readers match on the names inside the value.
std::string entity_key(std::string_view extension_name, std::string_view variable_name);

}  // namespace quenlo::features::ext::storage_variables
