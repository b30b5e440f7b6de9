/*
 * Entry points for managing extensions: each public coroutine calls the matching management,
 * healthcheck or import function and reports a failure to analytics before it answers. The
 * storages come in as shared pointers held by the coroutine's own parameters, so the references
 * and raw pointers passed further down stay valid across every co_await; app comes as a plain
 * reference and must outlive the call. What the caller sees of a failure differs: listing,
 * preferring and deleting return the full error, the healthchecks and variable commands only its
 * outermost message, and an import returns a failure as an ordinary value.
 */
#include "features/ext/management/commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "corvane/config/models.hpp"
#include "features/analytics/tracker.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/ext/storage_publishers/storage.hpp"
#include "features/usersettings/storage.hpp"

namespace quenlo::features::ext::management::commands {

namespace {

// Passes the result through unchanged, success or failure, so it can wrap a return value or the
// operand of CO_TRY. The id tells the commands apart in the events.
template <class T>
Result<T> tracked(shell::App& app, std::string_view id, Result<T> result) {
  if (!result) analytics::tracker::track(app, analytics::events::Event::non_fatal_error(id, result.error()));
  return result;
}

// The short form of a failure: the outermost message without its causes.
template <class T>
Result<T> outermost(Result<T> result) {
  // Builds a new error from the message alone, so the causes are gone from here on. That is why
  // callers apply tracked first and this second: the other way round, the event would lose the
  // causes too.
  if (!result) return fail(result.error().message());
  return result;
}

}  // namespace

runtime::Task<Result<ExtensionsListResponse>> get_extensions_list(
    std::shared_ptr<storage::Storage> storage, std::shared_ptr<deps::provider::Provider> dependencies_provider,
    std::shared_ptr<storage_publishers::Storage> publishers, std::shared_ptr<usersettings::storage::Storage> settings,
    std::shared_ptr<const corvane::config::models::QuenloConfig> config, shell::App& app) {
  // Raw pointers into objects this coroutine's parameters own; they are good only until it ends,
  // which is enough because the listing is awaited here.
  ListSources sources{.extensions = storage.get(),
                      .publishers = publishers.get(),
                      .user_settings = settings.get(),
                      .dependencies = dependencies_provider.get(),
                      .own = own_publisher(config->analytics.package_name)};
  Result<std::vector<ExtensionListItemDto>> items = co_await management::get_extensions_list(std::move(sources));
  CO_TRY(std::vector<ExtensionListItemDto> list, tracked(app, "ext-get-extensions-list-error", std::move(items)));
  co_return ExtensionsListResponse{std::move(list)};
}

namespace {

// Looks the extension up first, since the preference is stored with the media type from its
// record. A failed lookup returns before the settings are touched.
runtime::Task<Result<void>> set_preferred(std::string extension_name, const storage::Storage& storage,
                                          const usersettings::storage::Storage& settings) {
  CO_TRY(storage::Extension record, co_await storage.get(extension_name));
  co_return co_await management::set_preferred_extension(std::move(extension_name), record.supportedMediaType,
                                                         settings);
}

}  // namespace

runtime::Task<Result<void>> set_preferred_extension(std::string extension_name,
                                                    std::shared_ptr<storage::Storage> storage,
                                                    std::shared_ptr<usersettings::storage::Storage> settings,
                                                    shell::App& app) {
  // The lookup and the write share one helper, so a failure of either arrives here as one result
  // and is tracked once, under the same id.
  Result<void> done = co_await set_preferred(std::move(extension_name), *storage, *settings);
  co_return tracked(app, "ext-set-preferred-extension-error", std::move(done));
}

runtime::Task<Result<void>> delete_extension(std::string extension_name, std::shared_ptr<storage::Storage> storage,
                                             std::shared_ptr<sql::Database> database, shell::App& app) {
  Result<void> done = co_await management::delete_extension(std::move(extension_name), *storage, *database);
  co_return tracked(app, "ext-delete-extension-error", std::move(done));
}

runtime::Task<Result<healthcheck::ExtensionExecutablesHealthcheckResponse>> healthcheck_extension_executables(
    std::string extension_name, std::optional<std::string> executable_id, std::shared_ptr<storage::Storage> storage,
    shell::App& app) {
  Result<healthcheck::ExtensionExecutablesHealthcheckDto> checked =
      co_await healthcheck::prepare_executables(app, *storage, std::move(extension_name), std::move(executable_id));
  CO_TRY(healthcheck::ExtensionExecutablesHealthcheckDto item,
         outermost(tracked(app, "ext-healthcheck-extension-executables-error", std::move(checked))));
  co_return healthcheck::ExtensionExecutablesHealthcheckResponse{std::move(item)};
}

namespace {

// Checks the extensions one after another and gives all or nothing: with three extensions, a
// failure on the second returns that error, drops the first one's item and never starts the third.
runtime::Task<Result<std::vector<healthcheck::ExtensionExecutablesHealthcheckDto>>> check_all(
    shell::App& app, const storage::Storage& storage) {
  CO_TRY(auto records, co_await storage.get_all());
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const auto& [name, record] : records) names.push_back(record.name);
  // Fixes the order of the checks and of the items in the answer, so neither depends on how the
  // storage returns its records.
  std::sort(names.begin(), names.end(), name_order);
  std::vector<healthcheck::ExtensionExecutablesHealthcheckDto> items;
  items.reserve(names.size());
  for (std::string& name : names) {
    // Left empty, so no single executable is picked out. Declared inside the loop because each
    // pass moves from it.
    std::optional<std::string> every;
    CO_TRY(healthcheck::ExtensionExecutablesHealthcheckDto item,
           co_await healthcheck::prepare_executables(app, storage, std::move(name), std::move(every)));
    items.push_back(std::move(item));
  }
  co_return items;
}

}  // namespace

runtime::Task<Result<healthcheck::ExtensionsExecutablesHealthcheckResponse>> healthcheck_all_extensions_executables(
    std::shared_ptr<storage::Storage> storage, shell::App& app) {
  // check_all tracks nothing itself; whichever step ended it, the listing or one extension's
  // check, is reported below under the id for the whole run.
  Result<std::vector<healthcheck::ExtensionExecutablesHealthcheckDto>> checked = co_await check_all(app, *storage);
  CO_TRY(std::vector<healthcheck::ExtensionExecutablesHealthcheckDto> items,
         outermost(tracked(app, "ext-healthcheck-all-extensions-executables-error", std::move(checked))));
  co_return healthcheck::ExtensionsExecutablesHealthcheckResponse{std::move(items)};
}

runtime::Task<Result<ExtensionVariablesListResponse>> get_extension_variables_list(
    std::shared_ptr<storage::Storage> storage, std::shared_ptr<storage_variables::Storage> variables_storage,
    shell::App& app) {
  Result<std::vector<ExtensionVariableListItemDto>> listed =
      co_await management::get_extension_variables_list(*storage, *variables_storage);
  CO_TRY(std::vector<ExtensionVariableListItemDto> variables,
         outermost(tracked(app, "ext-get-extension-variables-list-error", std::move(listed))));
  co_return ExtensionVariablesListResponse{std::move(variables)};
}

runtime::Task<Result<void>> upsert_extension_variable_value(std::string extension_name, std::string variable_name,
                                                            std::optional<ExtensionVariableValueInputDto> value,
                                                            std::shared_ptr<storage::Storage> storage,
                                                            std::shared_ptr<storage_variables::Storage> variables_storage,
                                                            shell::App& app) {
  // An absent value stays absent instead of becoming an empty string, so the two remain distinct
  // for the function called below.
  std::optional<std::string> text;
  if (value) text = std::move(value->value);
  Result<void> done = co_await management::upsert_extension_variable_value(
      std::move(extension_name), std::move(variable_name), std::move(text), *storage, *variables_storage);
  co_return outermost(tracked(app, "ext-upsert-extension-variable-value-error", std::move(done)));
}

// A failed import still returns a successful Result, holding result::Failure with the rendered
// error. Callers must therefore look at the value inside: checking the Result alone does not show
// whether the import worked.
runtime::Task<Result<ext_import::ImportExtensionResult>> import_extension(
    std::string source, std::optional<std::vector<publishing::ImportIssueKind>> bypass,
    std::shared_ptr<storage::Storage> storage, std::shared_ptr<storage_publishers::Storage> publishers_storage,
    std::shared_ptr<usersettings::storage::Storage> user_settings,
    std::shared_ptr<const corvane::config::models::QuenloConfig> config, shell::App& app) {
  // Without a bypass list the set stays empty and no issue kind is accepted in advance; kinds
  // listed twice collapse into one.
  std::set<publishing::ImportIssueKind> accepted;
  if (bypass) accepted.insert(bypass->begin(), bypass->end());
  ext_import::Importer importer =
      ext_import::importer(app, std::move(storage), std::move(publishers_storage), std::move(user_settings), *config);
  // source is passed without a move because the failure path below still reads it.
  Result<ext_import::ImportExtensionResult> imported =
      co_await ext_import::import_extensions(std::move(importer), source, std::move(accepted));
  if (imported) co_return std::move(*imported);
  // Describes the source by its type and by whether there was one, without adding its text: an
  // empty source gives has_source false.
  const nlohmann::json payload{{"source_type", std::string(ext_import::source_type(source))},
                               {"has_source", !source.empty()}};
  analytics::tracker::track_error_with_payload(app, "ext-import-extension-failure", imported.error(), payload);
  co_return ext_import::result::Failure{imported.error().render()};
}

}  // namespace quenlo::features::ext::management::commands
