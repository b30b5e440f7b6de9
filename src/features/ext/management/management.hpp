#pragma once
// What the settings window does with installed extensions: the list with
// publishers and dependency executables, the preferred extension of a media
// type, deletion with the extension's history, and the user's values of
// external variables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/deps/fwd.hpp"
#include "features/ext/sql/fwd.hpp"
#include "features/ext/storage/extension.hpp"
#include "features/ext/storage/fwd.hpp"
#include "features/ext/storage_publishers/entry.hpp"
#include "features/ext/storage_publishers/fwd.hpp"
#include "features/ext/storage_variables/fwd.hpp"
#include "features/mf/types/media.hpp"
#include "features/usersettings/fwd.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::management {

// ---------------------------------------------------------------- list

enum class ExtensionPublisherVerificationStatus : std::uint8_t { Official, Verified, Unknown };
template <class = void>
auto describe(codec::of<ExtensionPublisherVerificationStatus>) {
  return codec::enumeration<ExtensionPublisherVerificationStatus>("official", "verified", "unknown")
      .names_only("a verification status");
}

struct ExtensionPublisherDto {
  std::string id;
  std::string name;
  std::optional<std::string> url;
  ExtensionPublisherVerificationStatus verification_status = ExtensionPublisherVerificationStatus::Unknown;
  bool operator==(const ExtensionPublisherDto&) const = default;
};
template <class = void>
auto describe(codec::of<ExtensionPublisherDto>) {
  using P = ExtensionPublisherDto;
  return codec::record("ExtensionPublisherDto", codec::field("id", &P::id), codec::field("name", &P::name),
                       codec::optional("url", &P::url).omitted_when_empty(),
                       codec::field("verification_status", &P::verification_status));
}

struct ExtensionEmbeddedDependencyExecutableDto {
  std::string variable_name;
  std::string dependency_name;
  std::string description;
  std::optional<std::string> executable_path;
  bool operator==(const ExtensionEmbeddedDependencyExecutableDto&) const = default;
};
template <class = void>
auto describe(codec::of<ExtensionEmbeddedDependencyExecutableDto>) {
  using D = ExtensionEmbeddedDependencyExecutableDto;
  return codec::record("ExtensionEmbeddedDependencyExecutableDto", codec::field("variable_name", &D::variable_name),
                       codec::field("dependency_name", &D::dependency_name),
                       codec::field("description", &D::description),
                       codec::optional("executable_path", &D::executable_path).omitted_when_empty());
}

struct ExtensionListItemDto {
  std::string name;
  std::string description;
  std::uint64_t version = 0;
  mf::MediaType media_type = mf::MediaType::Video;
  std::optional<std::string> url;
  std::optional<storage::ImportSource> import_source;
  bool is_preferred = false;
  bool is_predefined = false;
  ExtensionPublisherDto publisher;
  std::vector<ExtensionEmbeddedDependencyExecutableDto> embedded_dependency_executables;
  bool operator==(const ExtensionListItemDto&) const = default;
};
template <class = void>
auto describe(codec::of<ExtensionListItemDto>) {
  using I = ExtensionListItemDto;
  return codec::record("ExtensionListItemDto", codec::field("name", &I::name),
                       codec::field("description", &I::description), codec::field("version", &I::version),
                       codec::field("media_type", &I::media_type), codec::optional("url", &I::url).omitted_when_empty(),
                       codec::optional("import_source", &I::import_source).omitted_when_empty(),
                       codec::field("is_preferred", &I::is_preferred), codec::field("is_predefined", &I::is_predefined),
                       codec::field("publisher", &I::publisher),
                       codec::field("embedded_dependency_executables", &I::embedded_dependency_executables));
}

struct ExtensionsListResponse {
  std::vector<ExtensionListItemDto> extensions;
};
template <class = void>
auto describe(codec::of<ExtensionsListResponse>) {
  return codec::record("ExtensionsListResponse", codec::field("extensions", &ExtensionsListResponse::extensions));
}

// The program's own publisher, shown for predefined extensions.
struct OwnPublisher {
  std::string id;    // the configuration's package name
  std::string name;  // the product's name
  std::string url;   // the product's website, a build setting
};
// From the application's configuration; the name and address are the build's.
OwnPublisher own_publisher(std::string package_name);

// A stored publisher with its link's status.
struct LinkedPublisher {
  storage_publishers::Publisher publisher;
  storage_publishers::VerificationStatus verification_status = storage_publishers::VerificationStatus::Unknown;
};

// The link under "extension:<name>" and the publisher it names; none without a link.
runtime::Task<Result<std::optional<LinkedPublisher>>> get_extension_publisher(
    const storage_publishers::Storage& publishers, std::string extension_name);
// The url as stored when it is not blank and the id is not "local".
std::optional<std::string> publisher_url(const storage_publishers::Publisher& publisher);

// Predefined first, then media type name, lower-cased name and name, each in byte order.
bool list_order(const storage::Extension& a, const storage::Extension& b);
// Lower-cased name, then name, in byte order.
bool name_order(const std::string& a, const std::string& b);

struct ListSources {
  const storage::Storage* extensions = nullptr;
  const storage_publishers::Storage* publishers = nullptr;
  const usersettings::storage::Storage* user_settings = nullptr;
  const deps::provider::Provider* dependencies = nullptr;
  OwnPublisher own;
};
runtime::Task<Result<std::vector<ExtensionListItemDto>>> get_extensions_list(ListSources sources);

// ---------------------------------------------------------------- preferred extension

// Writes the name under "preferred_extension_MediaType::<Type>"; no event.
runtime::Task<Result<void>> set_preferred_extension(std::string name, mf::MediaType media_type,
                                                    const usersettings::storage::Storage& user_settings);

// ---------------------------------------------------------------- deletion

// Refuses a predefined extension; removes it from the store, then its jobs
// history, then its debug traces. Not one transaction.
runtime::Task<Result<void>> delete_extension(std::string name, const storage::Storage& extensions,
                                             const sql::Database& database);

// ---------------------------------------------------------------- variables

enum class ExtensionVariableValueType : std::uint8_t { String };
template <class = void>
auto describe(codec::of<ExtensionVariableValueType>) {
  return codec::enumeration<ExtensionVariableValueType>("string").names_only("`string`");
}

// Both values are always written, null when there is none.
struct ExtensionVariableValueDto {
  ExtensionVariableValueType type = ExtensionVariableValueType::String;
  std::optional<std::string> value;
  std::optional<std::string> default_value;
  bool operator==(const ExtensionVariableValueDto&) const = default;
};
template <class = void>
auto describe(codec::of<ExtensionVariableValueDto>) {
  using V = ExtensionVariableValueDto;
  return codec::record("ExtensionVariableValueDto", codec::field("type", &V::type), codec::optional("value", &V::value),
                       codec::optional("default_value", &V::default_value));
}

struct ExtensionVariableListItemDto {
  std::string extension_name;
  std::string variable_name;
  std::string description;
  ExtensionVariableValueDto value;
  bool operator==(const ExtensionVariableListItemDto&) const = default;
};
template <class = void>
auto describe(codec::of<ExtensionVariableListItemDto>) {
  using I = ExtensionVariableListItemDto;
  return codec::record("ExtensionVariableListItemDto", codec::field("extension_name", &I::extension_name),
                       codec::field("variable_name", &I::variable_name), codec::field("description", &I::description),
                       codec::field("value", &I::value));
}

struct ExtensionVariablesListResponse {
  std::vector<ExtensionVariableListItemDto> variables;
};
template <class = void>
auto describe(codec::of<ExtensionVariablesListResponse>) {
  return codec::record("ExtensionVariablesListResponse",
                       codec::field("variables", &ExtensionVariablesListResponse::variables));
}

// The upsert's argument: {"type":"string","value":text}.
struct ExtensionVariableValueInputDto {
  ExtensionVariableValueType type = ExtensionVariableValueType::String;
  std::string value;
};
template <class = void>
auto describe(codec::of<ExtensionVariableValueInputDto>) {
  using I = ExtensionVariableValueInputDto;
  return codec::record("ExtensionVariableValueInputDto", codec::field("type", &I::type),
                       codec::field("value", &I::value));
}

// The extension's name as name_order has it, then the variable's name in byte order.
bool variable_order(const ExtensionVariableListItemDto& a, const ExtensionVariableListItemDto& b);

// Every external variable of every extension with its stored value and default.
runtime::Task<Result<std::vector<ExtensionVariableListItemDto>>> get_extension_variables_list(
    const storage::Storage& extensions, const storage_variables::Storage& variables);
// Removes the stored value, then writes the new one when there is one.
runtime::Task<Result<void>> upsert_extension_variable_value(std::string extension_name, std::string variable_name,
                                                            std::optional<std::string> value,
                                                            const storage::Storage& extensions,
                                                            const storage_variables::Storage& variables);

}  // namespace quenlo::features::ext::management
