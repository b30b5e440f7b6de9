#pragma once
// What an extension declares about one variable it needs: a value the user
// supplies (external) or the path of an executable that the dependency
// manager installs. The same JSON form is stored with the extension.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "codec/codec.hpp"

namespace quenlo::features::ext {

enum class VariableFormat : std::uint8_t { String };
template <class = void>
auto describe(codec::of<VariableFormat>) { return codec::enumeration<VariableFormat>("string").without_index(); }

namespace variable_spec {
struct External {
  VariableFormat format = VariableFormat::String;
  nlohmann::json defaultValue;  // null when absent
  std::string description;
  bool operator==(const External&) const = default;
};
template <class = void>
auto describe(codec::of<External>) {
  return codec::record("External", codec::field("format", &External::format),
                       codec::defaulted("defaultValue", &External::defaultValue),
                       codec::field("description", &External::description));
}
struct EmbeddedDependencyExecutable {
  std::string dependencyName;
  std::string description;
  bool operator==(const EmbeddedDependencyExecutable&) const = default;
};
template <class = void>
auto describe(codec::of<EmbeddedDependencyExecutable>) {
  using E = EmbeddedDependencyExecutable;
  return codec::record("EmbeddedDependencyExecutable", codec::field("dependencyName", &E::dependencyName),
                       codec::field("description", &E::description));
}
}  // namespace variable_spec

using VariableSpec = std::variant<variable_spec::External, variable_spec::EmbeddedDependencyExecutable>;
namespace variable_spec {
template <class = void>
auto describe(codec::of<VariableSpec>) {
  return codec::tagged("type", "VariableSpec", codec::variant<External>("external"),
                       codec::variant<EmbeddedDependencyExecutable>("embeddedDependencyExecutable"));
}
}  // namespace variable_spec

using VariableSpecs = std::map<std::string, VariableSpec>;

}  // namespace quenlo::features::ext
