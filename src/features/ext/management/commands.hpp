/*
 * Declares the settings window's entry points as coroutines that answer a Result. Each takes its
 * stores, names and config by value, and the shared pointers keep those objects alive while the
 * task is suspended. The App comes by reference, so it has to outlive every task started here.
 */
#pragma once
// The settings window's commands on installed extensions. Each failure is
// tracked under the command's own id; the list, preferred-extension and
// deletion commands answer the error's full text, the health-check and
// variables commands its outermost message alone.
#include <memory>
#include <optional>
#include <string>

#include "corvane/config/fwd.hpp"
#include "error/error.hpp"
#include "features/ext/management/healthcheck.hpp"
#include "features/ext/management/import.hpp"
#include "features/ext/management/management.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::management::commands {

// The config is a pointer to const: the listing can read it but cannot change it through this
// pointer.
runtime::Task<Result<ExtensionsListResponse>> get_extensions_list(
    std::shared_ptr<storage::Storage> storage, std::shared_ptr<deps::provider::Provider> dependencies_provider,
    std::shared_ptr<storage_publishers::Storage> publishers, std::shared_ptr<usersettings::storage::Storage> settings,
    std::shared_ptr<const corvane::config::models::QuenloConfig> config, shell::App& app);

// Success carries no data, so a caller that shows the preferred extension has to fetch the list
// again to see the change.
runtime::Task<Result<void>> set_preferred_extension(std::string extension_name,
                                                    std::shared_ptr<storage::Storage> storage,
                                                    std::shared_ptr<usersettings::storage::Storage> settings,
                                                    shell::App& app);

runtime::Task<Result<void>> delete_extension(std::string extension_name, std::shared_ptr<storage::Storage> storage,
                                             std::shared_ptr<sql::Database> database, shell::App& app);

// The response wraps a per-extension record with an error field of its own. A successful Result
// can therefore still describe a check that stopped early, and callers need to look at both.
runtime::Task<Result<healthcheck::ExtensionExecutablesHealthcheckResponse>> healthcheck_extension_executables(
    std::string extension_name, std::optional<std::string> executable_id, std::shared_ptr<storage::Storage> storage,
    shell::App& app);

// Each item names its extension and has its own error field, so one extension's failed preparation
// can be reported beside the others' results.
runtime::Task<Result<healthcheck::ExtensionsExecutablesHealthcheckResponse>> healthcheck_all_extensions_executables(
    std::shared_ptr<storage::Storage> storage, shell::App& app);

runtime::Task<Result<ExtensionVariablesListResponse>> get_extension_variables_list(
    std::shared_ptr<storage::Storage> storage, std::shared_ptr<storage_variables::Storage> variables_storage,
    shell::App& app);

// The value is optional, so "no value" is an input of its own and differs from a value that
// happens to be empty.
runtime::Task<Result<void>> upsert_extension_variable_value(std::string extension_name, std::string variable_name,
                                                            std::optional<ExtensionVariableValueInputDto> value,
                                                            std::shared_ptr<storage::Storage> storage,
                                                            std::shared_ptr<storage_variables::Storage> variables_storage,
                                                            shell::App& app);

// Always answers an ImportExtensionResult: an import that fails is tracked
// once as "ext-import-extension-failure" and answers "failure".
runtime::Task<Result<ext_import::ImportExtensionResult>> import_extension(
    std::string source, std::optional<std::vector<publishing::ImportIssueKind>> bypass,
    std::shared_ptr<storage::Storage> storage, std::shared_ptr<storage_publishers::Storage> publishers_storage,
    std::shared_ptr<usersettings::storage::Storage> user_settings,
    std::shared_ptr<const corvane::config::models::QuenloConfig> config, shell::App& app);

}  // namespace quenlo::features::ext::management::commands
