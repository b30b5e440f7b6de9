/*
 * Gives each declared variable of an extension one string. A dependency variable gets its
 * executable path from the provider; an external one is looked up in the variables store, then in
 * its declared default. An external variable with neither becomes a placeholder or an error, as
 * the caller's flag decides. The first error ends the loop, and the values gathered so far are
 * dropped.
 */
#include "features/ext/engine/variables.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "features/deps/provider.hpp"
#include "features/ext/storage_variables/missing_variable_error.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/frontend_events/events.hpp"
#include "features/ext/engine/context.hpp"

namespace quenlo::features::ext::engine::variables {
namespace {

using Resolved = std::optional<std::string>;  // none: no value anywhere

// Without a provider no dependency has a known path.
runtime::Task<Result<std::string>> dependency_path(const deps::provider::Provider* provider,
                                                   const std::string& extension_name,
                                                   const variable_spec::EmbeddedDependencyExecutable& spec) {
  // Stays empty both without a provider and when the provider knows no path, so both cases end in
  // the same dependency-not-found error. An error from the provider itself is passed on instead.
  std::optional<std::string> path;
  if (provider != nullptr) {
    CO_TRY(path, co_await provider->executable_path(spec.dependencyName));
  }
  if (!path) co_return fail("dependency-not-found extension=" + extension_name + " dependency=" + spec.dependencyName);
  co_return std::move(*path);
}

runtime::Task<Result<Resolved>> external_value(const shell::App& app, const std::string& extension_name,
                                               const std::string& variable_name, const variable_spec::External& spec) {
  std::shared_ptr<storage_variables::Storage> store = storage_variables::Storage::managed(app);
  CO_TRY(std::vector<nlohmann::json> rows, co_await store->values());
  std::vector<storage_variables::VariableEntity> found =
      storage_variables::find_entity(rows, extension_name, variable_name);
  // Two rows for the same extension and variable are refused, not settled by picking one.
  if (found.size() > 1)
    co_return fail("variables-storage-multiple-values-for-variable " + extension_name + " " + variable_name);
  // A row that has no variableValue counts like no row at all, and the declared default is tried.
  if (found.size() == 1 && found.front().variableValue)
    co_return Resolved(std::get<storage_variables::entity_value::String>(*found.front().variableValue).value);
  // A string default is used as it is, even an empty one, which counts as a value. Null means no
  // value, and any other JSON type is an error: a default of 5 fails with "value=5" at the end of
  // the text.
  const nlohmann::json& fallback = spec.defaultValue;
  if (fallback.is_string()) co_return Resolved(fallback.get<std::string>());
  if (fallback.is_null()) co_return Resolved();
  co_return fail("variables-storage-default-value-not-supported extension=" + extension_name +
                 " variable=" + variable_name + " value=" + fallback.dump());
}

}  // namespace

std::string unresolved_placeholder(std::string_view extension_name, std::string_view variable_name) {
  return std::string(kUnresolvedPrefix) + ":" + std::string(extension_name) + ":" + std::string(variable_name);
}

runtime::Task<Result<ResolvedVariables>> resolve_variables(const Context& context, std::string extension_name,
                                                           const VariableSpecs& declarations,
                                                           bool allow_unresolved_variables) {
  // The context is held by reference across the waits below, so it must outlive this task, and its
  // app must be set.
  shell::App& app = *context.app;
  ResolvedVariables resolved;
  for (const auto& [name, spec] : declarations) {
    if (const auto* dependency = std::get_if<variable_spec::EmbeddedDependencyExecutable>(&spec)) {
      // The flag for unresolved variables is not consulted here: a dependency without a path
      // always fails.
      CO_TRY(std::string path,
             co_await dependency_path(context.dependencies.get(), extension_name, *dependency));
      resolved[name] = std::move(path);
      continue;
    }
    // std::get relies on the spec being External once the dependency case is ruled out; a further
    // kind of spec needs its own branch above this line.
    CO_TRY(Resolved value, co_await external_value(app, extension_name, name,
                                                   std::get<variable_spec::External>(spec)));
    if (value) {
      resolved[name] = std::move(*value);
      continue;
    }
    if (allow_unresolved_variables) {
      resolved[name] = unresolved_placeholder(extension_name, name);
      continue;
    }
    // The loop ends here, so with two variables missing the user gets a notice for the first one
    // only.
    frontend_events::MissingExtensionVariable notice{extension_name, name};
    ignore_error(frontend_events::raise_ack_required_event(app, std::move(notice)),
                 "best effort: the job fails with the typed error either way");
    co_return std::unexpected(storage_variables::missing_extension_variable_error(extension_name, name));
  }
  co_return resolved;
}

}  // namespace quenlo::features::ext::engine::variables
