/*
 * Builds on ContentHome to bring the program to a known state and then gives tests direct access
 * to its database. The free functions make ready values (extension records, variable specs,
 * manifest text), and ExtHome writes such values as key and value rows through SQL, without going
 * through the program's own commands. start() has to run first, because its last step clears the
 * tables that the put functions fill and the row readers print. A registry address, if wanted,
 * must be in registry_base before start(), since the config is rewritten ahead of the launch.
 */
#pragma once
// A private home for the extension-management tests: the content host serves
// the manifest and the predefined modules, the program is started past its
// bootstrap, and the extension tables are left empty for the test's own rows.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "codec/base64.hpp"
#include "e2e/content_host.hpp"
#include "features/ext/storage/extension.hpp"
#include "features/ext/storage_publishers/entry.hpp"
#include "features/ext/storage_variables/entity.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"

namespace quenlo::e2e::ext_home {

using nlohmann::json;
namespace ext = features::ext;
using ext::storage::Extension;
using ext::storage::ExtensionKind;
using ext::storage::ImportSource;
using Kind = ExtensionKind;
using features::mf::MediaType;

inline const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Quotes text as an SQL string literal by doubling each single quote, so it's becomes 'it''s'.
// Keys and JSON values pass through here before put() joins them into a statement.
inline std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Without a default the spec holds a JSON null, which is distinct from an empty string.
inline ext::VariableSpec external(const std::string& description, json default_value = nullptr) {
  return ext::variable_spec::External{ext::VariableFormat::String, std::move(default_value), description};
}
inline ext::VariableSpec embedded(const std::string& dependency, const std::string& description) {
  return ext::variable_spec::EmbeddedDependencyExecutable{dependency, description};
}

inline Extension record(const std::string& name, Kind kind, MediaType type, ext::VariableSpecs variables = {},
                 std::string code = "export default {};") {
  Extension e;
  e.kind = kind;
  e.supportedMediaType = type;
  e.version = 1;
  e.name = name;
  e.description = name + " described";
  e.codeJs = std::move(code);
  e.variables = std::move(variables);
  // Only External records get an import source here; other kinds keep whatever Extension starts
  // with.
  if (kind == Kind::External) e.importSource = ImportSource::LocalFile;
  return e;
}

// One dependency of the manifest, whose archive is not served (the start's
// download stage fails at once); its executable lies at
// dependencies_executable/<name>/bin/<name> under the data directory.
inline std::string dependency(const std::string& host, const std::string& name, const std::string& description) {
  // The arguments are spliced into the JSON without escaping, so they must hold no quotes or
  // backslashes, and host must end in a slash: a host ending in /missing/ with probe-dep gives
  // /missing/probe-dep.zip for both URLs.
  return R"({"name":")" + name + R"(","description":")" + description + R"(","download_url":")" + host + name +
         R"(.zip","download_fallback_url":")" + host + name +
         R"(.zip","download_sha256":"ab12","archive_path":"bin/)" + name +
         R"(","healthcheck":{"args":[],"exit_code":0,"combined_output_regex":null}})";
}

struct ExtHome : ContentHome {
  // Serves the manifest and the predefined modules, starts the program and
  // waits for its bootstrap to end (past the critical stage, in the download
  // of an archive that is not served), then leaves the extension tables empty.
  void start(Running& program, const Env& extra = {}, const std::optional<std::string>& analytics = std::nullopt) {
    auto served = serve(analytics);
    ASSERT_TRUE(served) << served.error().render();
    // The rewrite has to precede the launch below, so that the program starts with a config that
    // already names the registry.
    if (!registry_base.empty()) point_registry_at(registry_base);
    const std::string options =
        R"({"video":{"sections":[]},"image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})";
    const std::string deps =
        R"({"linux-x64":{"executables":[)" + dependency(nginx->url("/missing/"), "probe-dep", "Probes media") + "]}}";
    auto published = publish_manifest(features::remote_config_manifest::test::document(
                                          {{"predefined_presets", R"({"video":{},"image":{},"gif":{},"pdf":{}})"},
                                           {"presets_options", options},
                                           {"dependencies_sideloaded", deps}}),
                                      1);
    ASSERT_TRUE(published) << published.error().render();
    auto modules = publish_extensions(QUENLO_PREDEFINED_FIXTURES, 1);
    ASSERT_TRUE(modules) << modules.error().render();
    Env env{{"QUENLO_TEST_CONFIG", config.string()},
            {"QUENLO_TEST_REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64", codec::base64_encode(key->public_pem)}};
    // Entries of extra are applied last and so override the two defaults set above.
    for (const auto& [name, value] : extra) env[name] = value;
    program.launch(PrivateHome::start(env), socket);
    ASSERT_TRUE(program.client);
    json last;
    // Either status ends the wait. The download error is the expected end, while a critical
    // validation error stops the round early and is then caught by the check on its last entry.
    const auto round =
        initialise_until(*program.client, {"DEPS_DOWNLOADING_ERROR", "VALIDATION_CRITICAL_ERROR"}, last);
    // An empty round has to fail here, as back() on an empty container is undefined.
    ASSERT_FALSE(round.empty()) << last.dump() << program.stderr_text();
    ASSERT_EQ(round.back(), "DEPS_DOWNLOADING_ERROR") << last.dump() << program.stderr_text();
    // Clearing waits until the bootstrap has ended, so that rows it stored are removed as well. A
    // DELETE prints nothing, so any text from query() counts as a failure.
    for (const char* table : {"extensions", "extensions_publishers", "extensions_variables"})
      ASSERT_EQ(query(stores_database, std::string("DELETE FROM ") + table + ";"), "");
    ASSERT_EQ(query(stores_database, "DELETE FROM user_settings WHERE key LIKE 'preferred_extension_%';"), "");
  }

  // Where the publishing registry and its signature are: "<base>/registry.json5(.signature)".
  std::string registry_base;
  // Replaces the quoted values of the two registry settings in place. A config that lacks a
  // setting in exactly this form stays unchanged without an error. base carries no trailing slash,
  // because one is added here.
  void point_registry_at(const std::string& base) const {
    std::string doc = test_support::read_file(config);
    doc = std::regex_replace(doc, std::regex("publishing_registry_url = '[^']*'"),
                             "publishing_registry_url = '" + base + "/registry.json5'");
    doc = std::regex_replace(doc, std::regex("publishing_registry_signature_url = '[^']*'"),
                             "publishing_registry_signature_url = '" + base + "/registry.json5.signature'");
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    std::ofstream(config) << doc;
  }

  // A second call with the same key replaces the first value. The table name is joined as given,
  // without quoting. A failed write is recorded but does not end the test.
  void put(const std::string& table, const std::string& key, const std::string& value) const {
    EXPECT_EQ(query(stores_database, "INSERT OR REPLACE INTO " + table + " (key, value) VALUES (" + sql_text(key) +
                                         ", " + sql_text(value) + ");"),
              "");
  }
  void put(const Extension& e) const { put("extensions", e.name, e.to_json()); }
  void put_publisher(const std::string& id, const std::string& name, const std::string& url) const {
    const ext::storage_publishers::Entry entry =
        ext::storage_publishers::entry::Publisher{{id, name, url, "public-key"}};
    put("extensions_publishers", ext::storage_publishers::publisher_key(id),
        ext::storage_publishers::write_entry(entry));
  }
  // The row key is built from key_name and the entry body from linked_name, so one row can carry
  // two different names.
  void put_link(const std::string& key_name, const std::string& linked_name, const std::string& publisher_id,
                ext::storage_publishers::VerificationStatus status) const {
    const ext::storage_publishers::Entry entry =
        ext::storage_publishers::entry::ExtensionLink{linked_name, publisher_id, status};
    put("extensions_publishers", ext::storage_publishers::extension_link_key(key_name),
        ext::storage_publishers::write_entry(entry));
  }
  void put_value(const std::string& extension, const std::string& variable, const std::string& value) const {
    const ext::storage_variables::VariableEntity entity{extension, variable,
                                                        ext::storage_variables::entity_value::String{value}};
    put("extensions_variables", ext::storage_variables::entity_key(extension, variable), entity.to_json());
  }
  // The value is stored as JSON, so the name keeps its double quotes: Video and imp-video print as
  // preferred_extension_MediaType::Video="imp-video" in preferred_rows().
  void put_preferred(const std::string& type_key, const std::string& name) const {
    put("user_settings", "preferred_extension_MediaType::" + type_key, json(name).dump());
  }
  // Sorting by key gives the rows a fixed order, so a test can compare the whole text.
  std::string rows(const std::string& table) const {
    return query(stores_database, "SELECT key || '=' || value FROM " + table + " ORDER BY key;");
  }
  std::string preferred_rows() const {
    return query(stores_database,
                 "SELECT key || '=' || value FROM user_settings WHERE key LIKE 'preferred_extension_%' ORDER BY key;");
  }
};

}  // namespace quenlo::e2e::ext_home
