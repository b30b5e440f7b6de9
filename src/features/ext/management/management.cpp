/*
 * Serves the management views and changes of extensions: it lists them, lists their variables,
 * sets the preferred one, deletes one and changes a variable's value. The lists join records from
 * the extension store with rows of other stores and sort the result, so their order does not
 * depend on how a store returns its data. The changing functions look up the extension first where
 * a rule depends on its record, and return before writing when the rule is broken. Stores are
 * passed by reference or pointer into coroutines, so they must outlive the returned task.
 */
#include "features/ext/management/management.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include "features/deps/provider.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/ext/storage_publishers/storage.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "service/sql/pool.hpp"
#include "utils/lower_case.hpp"
#include "utils/strings.hpp"

#ifndef QUENLO_WEBSITE_URL
#error "the build names the product's website"
#endif

namespace quenlo::features::ext::management {

namespace {

using storage::Extension;
using storage::ExtensionKind;
using storage_publishers::Publisher;
using storage_publishers::VerificationStatus;

// Must equal the id that the import gives to extensions without a publisher. publisher_of and
// publisher_url recognise such extensions by it alone.
constexpr std::string_view kLocalPublisherId = "local";
constexpr std::string_view kLocalPublisherName = "Local file";

// Kind decides before the link does: a predefined extension is Official whatever status its link
// carries. For the others the status comes from the link, and without a link they appear as a
// local file.
ExtensionPublisherDto publisher_of(const Extension& extension, const std::optional<LinkedPublisher>& linked,
                                   const OwnPublisher& own) {
  if (extension.kind == ExtensionKind::EmbeddedPredefined) {
    if (!linked) return {own.id, own.name, own.url, ExtensionPublisherVerificationStatus::Official};
    // A linked publisher without a usable URL falls back to the program's own, so a predefined
    // extension is shown with the address from `own`.
    return {linked->publisher.id, linked->publisher.name, publisher_url(linked->publisher).value_or(own.url),
            ExtensionPublisherVerificationStatus::Official};
  }
  if (!linked)
    return {std::string(kLocalPublisherId), std::string(kLocalPublisherName), std::nullopt,
            ExtensionPublisherVerificationStatus::Unknown};
  const Publisher& publisher = linked->publisher;
  // For the local id the fixed name wins over the stored one, and publisher_url leaves the address
  // out. Every link status but Verified is shown as Unknown.
  return {publisher.id, publisher.id == kLocalPublisherId ? std::string(kLocalPublisherName) : publisher.name,
          publisher_url(publisher),
          linked->verification_status == VerificationStatus::Verified ? ExtensionPublisherVerificationStatus::Verified
                                                                        : ExtensionPublisherVerificationStatus::Unknown};
}

runtime::Task<Result<std::vector<ExtensionEmbeddedDependencyExecutableDto>>> dependency_executables(
    const Extension& extension, const deps::provider::Provider* dependencies) {
  std::vector<ExtensionEmbeddedDependencyExecutableDto> out;
  // Only variables that name an embedded executable give an item; other kinds are skipped.
  for (const auto& [variable_name, spec] : extension.variables) {
    const auto* embedded = std::get_if<variable_spec::EmbeddedDependencyExecutable>(&spec);
    if (!embedded) continue;
    ExtensionEmbeddedDependencyExecutableDto item{variable_name, embedded->dependencyName, embedded->description,
                                                  std::nullopt};
    // Without a provider no dependency is known.
    if (dependencies != nullptr) {
      std::string name = embedded->dependencyName;
      // A lookup that fails ends the whole list with its error. A lookup that succeeds but finds
      // nothing is no error: the item stays, with the description from the variable and no path.
      CO_TRY(std::optional<deps::provider::ExecutableDependency> found,
             co_await dependencies->dependency(std::move(name)));
      if (found) {
        // The dependency's own description follows the variable's after a blank line.
        item.description += "\n\n" + found->description;
        // A path that does not resolve is only left out.
        if (Result<std::string> path = dependencies->dependency_executable_path(*found); path)
          item.executable_path = std::move(*path);
      }
    }
    out.push_back(std::move(item));
  }
  // Sorts by dependency, then by variable, so variable "z" of dependency "a" comes before variable
  // "a" of dependency "b".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.dependency_name, a.variable_name) < std::tie(b.dependency_name, b.variable_name);
  });
  co_return out;
}

// The history rows of one table that name the extension.
runtime::Task<Result<void>> delete_history(const sql::Database& database, std::string statement, std::string name,
                                           std::string context) {
  // The strings are taken by value, so they live in the coroutine's frame across both waits. The
  // context is used for a failed pool and a failed statement alike.
  CO_TRY_CTX(service::sql::Pool pool, co_await database.pool(), context);
  // The name is bound to the statement's placeholder and is not made part of the SQL text, so
  // quotes in a name need no escaping.
  std::vector<service::sql::Value> params{std::move(name)};
  CO_TRY_VOID_CTX(co_await pool.execute(std::move(statement), std::move(params)), context);
  co_return Result<void>();
}

}  // namespace

// ---------------------------------------------------------------- list

OwnPublisher own_publisher(std::string package_name) {
  return {std::move(package_name), "Quenlo", QUENLO_WEBSITE_URL};
}

// An extension without a link gives an empty optional, which is a normal result. A link whose
// publisher cannot be read is an error, so callers can tell the two apart.
runtime::Task<Result<std::optional<LinkedPublisher>>> get_extension_publisher(
    const storage_publishers::Storage& publishers, std::string extension_name) {
  CO_TRY(std::optional<storage_publishers::entry::ExtensionLink> link,
         co_await publishers.get_extension_link(std::move(extension_name)));
  if (!link) co_return std::optional<LinkedPublisher>();
  CO_TRY(Publisher publisher, co_await publishers.get_publisher(link->publisher_id));
  co_return std::optional<LinkedPublisher>(LinkedPublisher{std::move(publisher), link->verification_status});
}

// A URL of blanks only counts as none. Trimming serves the test alone; a usable URL is returned
// exactly as stored.
std::optional<std::string> publisher_url(const Publisher& publisher) {
  if (publisher.id == kLocalPublisherId || utils::trim_unicode_whitespace(publisher.url).empty()) return std::nullopt;
  return publisher.url;
}

// Compares without regard to case first and uses the original spelling only to break ties. "Beta",
// "alpha" and "Alpha" sort as "Alpha", "alpha", "Beta". Without the tie-break, names differing
// only in case would count as equal and std::sort could leave them in either order.
bool name_order(const std::string& a, const std::string& b) {
  const std::string la = utils::lower_case(a);
  const std::string lb = utils::lower_case(b);
  return std::tie(la, a) < std::tie(lb, b);
}

// Groups variables by extension in the same order as name_order. Within one extension the
// comparison is by character code, so "Zoom" comes before "area".
bool variable_order(const ExtensionVariableListItemDto& a, const ExtensionVariableListItemDto& b) {
  if (a.extension_name != b.extension_name) return name_order(a.extension_name, b.extension_name);
  return a.variable_name < b.variable_name;
}

// Predefined extensions come first, then media types by name, then extensions by name_order. The
// flags are true for the extensions that are not predefined, so when they differ, `a` goes first
// exactly if its flag is false.
bool list_order(const Extension& a, const Extension& b) {
  const bool ia = a.kind != ExtensionKind::EmbeddedPredefined;
  const bool ib = b.kind != ExtensionKind::EmbeddedPredefined;
  if (ia != ib) return !ia;
  const std::string_view ta = mf::media_type_name(a.supportedMediaType);
  const std::string_view tb = mf::media_type_name(b.supportedMediaType);
  if (ta != tb) return ta < tb;
  return name_order(a.name, b.name);
}

runtime::Task<Result<std::vector<ExtensionListItemDto>>> get_extensions_list(ListSources sources) {
  // An error in this call, in a dependency lookup or in a publisher lookup ends the whole list; no
  // partial list is returned.
  CO_TRY(auto stored, co_await sources.extensions->get_all());
  std::vector<Extension> records;
  records.reserve(stored.size());
  // The records are moved out of the fetched map, and the keys are dropped because each record
  // carries its name.
  for (auto& [name, record] : stored) records.push_back(std::move(record));
  std::sort(records.begin(), records.end(), list_order);

  std::vector<ExtensionListItemDto> items;
  items.reserve(records.size());
  for (const Extension& record : records) {
    ExtensionListItemDto item;
    item.name = record.name;
    item.description = record.description;
    item.version = record.version;
    item.media_type = record.supportedMediaType;
    item.url = record.url;
    item.import_source = record.importSource;
    // The preference is kept per media type, so it is asked for with this record's type.
    // Extensions sharing a type are compared with the same stored name.
    const std::optional<std::string> preferred =
        co_await sources.user_settings->get(usersettings::settings::preferred_extension, record.supportedMediaType);
    // With no preference stored, none of the type's extensions is marked.
    item.is_preferred = preferred && *preferred == record.name;
    item.is_predefined = record.kind == ExtensionKind::EmbeddedPredefined;
    CO_TRY(item.embedded_dependency_executables, co_await dependency_executables(record, sources.dependencies));
    CO_TRY(std::optional<LinkedPublisher> linked, co_await get_extension_publisher(*sources.publishers, record.name));
    item.publisher = publisher_of(record, linked, sources.own);
    items.push_back(std::move(item));
  }
  co_return items;
}

// ---------------------------------------------------------------- preferred extension

runtime::Task<Result<void>> set_preferred_extension(std::string name, mf::MediaType media_type,
                                                    const usersettings::storage::Storage& user_settings) {
  // Does not check that the extension exists or handles the media type. The import calls it only
  // after the record is stored.
  co_return co_await user_settings.set(usersettings::settings::preferred_extension, media_type, std::move(name));
}

// ---------------------------------------------------------------- deletion

runtime::Task<Result<void>> delete_extension(std::string name, const storage::Storage& extensions,
                                             const sql::Database& database) {
  // The record is needed for its kind, and an unknown name fails here before anything is deleted.
  CO_TRY(Extension record, co_await extensions.get(name));
  if (record.kind == ExtensionKind::EmbeddedPredefined)
    co_return fail("ext-management-delete-predefined-extension-forbidden");
  // The record goes before its history, so a failed removal leaves the history rows in place.
  CO_TRY_VOID(co_await extensions.remove(name));
  // Named first: a temporary converted for a coroutine's argument inside a
  // co_await expression is mishandled by GCC 12.
  std::string jobs_history = "DELETE FROM jobs_history\nWHERE extension_name = ?;\n";
  std::string debug_traces = "DELETE FROM debug_traces\nWHERE extension_name = ?;\n";
  std::string jobs_history_context = "jobs-history-delete-by-extension-id";
  std::string debug_traces_context = "debug-trace-delete-by-extension-id";
  // The name is passed as a copy because the second deletion needs it too. The statements run one
  // after the other, and debug traces are reached only when the job history was deleted.
  CO_TRY_VOID_CTX(co_await delete_history(database, std::move(jobs_history), name, std::move(jobs_history_context)),
                  "ext-management-delete-extension-jobs-history");
  CO_TRY_VOID_CTX(co_await delete_history(database, std::move(debug_traces), name, std::move(debug_traces_context)),
                  "ext-management-delete-extension-debug-traces");
  co_return Result<void>();
}

// ---------------------------------------------------------------- variables

runtime::Task<Result<std::vector<ExtensionVariableListItemDto>>> get_extension_variables_list(
    const storage::Storage& extensions, const storage_variables::Storage& variables) {
  CO_TRY(std::vector<storage_variables::VariableEntity> entities, co_await variables.all_entities());
  // A later row of the same pair replaces an earlier one.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> stored;
  // A row without a value still gets an entry, holding an empty optional. In the list that looks
  // the same as a variable with no row.
  for (auto& entity : entities) {
    std::optional<std::string> value;
    // Expects a stored value to be a string; std::get throws on another alternative.
    if (entity.variableValue) value = std::get<storage_variables::entity_value::String>(*entity.variableValue).value;
    stored[{std::move(entity.extensionName), std::move(entity.variableName)}] = std::move(value);
  }

  CO_TRY(auto records, co_await extensions.get_all());
  std::vector<ExtensionVariableListItemDto> items;
  // The declarations in the records drive the list, so a stored row whose extension or variable is
  // no longer declared does not appear. Variables that are not External are skipped.
  for (const auto& [name, record] : records) {
    for (const auto& [variable_name, spec] : record.variables) {
      const auto* external = std::get_if<variable_spec::External>(&spec);
      if (!external) continue;
      ExtensionVariableListItemDto item{record.name, variable_name, external->description, {}};
      // Looked up by the record's own name, which must match the extension name in the stored
      // rows.
      if (const auto it = stored.find({record.name, variable_name}); it != stored.end()) item.value.value = it->second;
      // A string default is shown and a null one leaves the field unset. Any other JSON type, such
      // as the number 5, fails the whole list, not just this item.
      if (external->defaultValue.is_string())
        item.value.default_value = external->defaultValue.get<std::string>();
      else if (!external->defaultValue.is_null())
        co_return fail("ext-management-variable-default-value-not-supported");
      items.push_back(std::move(item));
    }
  }
  std::sort(items.begin(), items.end(), variable_order);
  co_return items;
}

// Sets the value of a declared variable, or clears it when no value is given. All checks come
// before the first write, so a refused call leaves the stored value as it was.
runtime::Task<Result<void>> upsert_extension_variable_value(std::string extension_name, std::string variable_name,
                                                            std::optional<std::string> value,
                                                            const storage::Storage& extensions,
                                                            const storage_variables::Storage& variables) {
  // Fails for an unknown extension, so no value is stored for one that does not exist.
  CO_TRY(Extension record, co_await extensions.get(extension_name));
  const auto declared = record.variables.find(variable_name);
  if (declared == record.variables.end()) co_return fail("ext-management-upsert-variable-not-found");
  // An embedded executable's path comes from the dependency provider, so no value is accepted for
  // it.
  if (std::holds_alternative<variable_spec::EmbeddedDependencyExecutable>(declared->second))
    co_return fail("ext-management-upsert-variable-embedded-dependency-forbidden");
  // The old row is removed in both cases, by names and not by key. The names are copied here
  // because the new entity still needs them.
  CO_TRY_VOID(co_await variables.remove_by_extension_id_and_name(extension_name, variable_name));
  // Only an absent value stops here. An empty string is a value and is stored like any other.
  if (!value) co_return Result<void>();
  // Built before the entity takes over both names, which are moved from afterwards.
  std::string key = storage_variables::entity_key(extension_name, variable_name);
  storage_variables::VariableEntity entity{std::move(extension_name), std::move(variable_name),
                                           storage_variables::entity_value::String{std::move(*value)}};
  CO_TRY_VOID_CTX(co_await variables.set(std::move(key), std::move(entity)), "store-cli-extensions-variable-upsert");
  co_return Result<void>();
}

}  // namespace quenlo::features::ext::management
