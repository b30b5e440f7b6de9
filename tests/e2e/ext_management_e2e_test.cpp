// The settings window's commands on installed extensions through the real
// program: the list with its publishers, the preferred extension, deletion
// with the history, the variables and the executables' health checks. The
// tests replace the stored extensions with records of their own, written in
// the stores' row forms.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/analytics_bodies.hpp"
#include "e2e/content_host.hpp"
#include "e2e/ext_home.hpp"
#include "features/ext/storage/extension.hpp"
#include "features/ext/storage_publishers/entry.hpp"
#include "features/ext/storage_variables/entity.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace ext_home;


// An answer's error text, failing the test when the call succeeded.
std::string refusal(const test_support::Answer& answer) {
  // A function that returns a value can't use ASSERT_*, so a call that unexpectedly succeeded is
  // recorded here and the caller's comparison still runs on whatever error() gives.
  EXPECT_FALSE(answer.ok) << answer.text;
  return answer.error();
}

// Builds the expected publisher object. ordered_json keeps insertion order, so the dump can be
// compared with the program's text; a missing url leaves the key out instead of writing null.
ordered_json publisher(const std::string& id, const std::string& name, const std::optional<std::string>& url,
                       const std::string& status) {
  ordered_json p{{"id", id}, {"name", name}};
  if (url) p["url"] = *url;
  p["verification_status"] = status;
  return p;
}

// ---------------------------------------------------------------- list

TEST(ExtManagementE2e, TheListOrdersTheExtensionsAndShowsTheirPublishersAndDependencies) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  // Declared before the home and the program, so on an early return it is destroyed after them and
  // the program never outlives its analytics address.
  test_support::ScriptedServer analytics{kOk};
  ExtHome home;
  Running program;
  home.start(program, {}, analytics.url("/i/v0/e/"));
  // A fatal assertion inside a helper returns only from that helper; without this check the body
  // would go on with a program that did not start.
  if (HasFatalFailure()) return;

  auto empty = program.call("feature_ext_get_extensions_list");
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, R"({"extensions":[]})");

  using VS = ext::storage_publishers::VerificationStatus;
  // Predefined: one without a publisher, one whose publisher's address is blank.
  home.put(record("pimg", Kind::EmbeddedPredefined, MediaType::Image));
  home.put(record("pvid", Kind::EmbeddedPredefined, MediaType::Video));
  // This publisher serves two extensions. For the predefined pvid the blank address is expected to
  // become the program's own address with status official, although the link says Unknown; for the
  // imported Alpha the url key is expected to vanish while the link's Verified stays.
  home.put_publisher("blank", "Blank Inc", "  \t ");
  home.put_link("pvid", "pvid", "blank", VS::Unknown);
  // Imported gif extensions whose names differ in case only or not at all.
  Extension beta = record("beta", Kind::External, MediaType::Gif);
  beta.url = "https://x.test/beta";
  beta.importSource = ImportSource::Url;
  home.put(beta);
  home.put_publisher("acme", "Acme", "https://acme.test");
  home.put_link("beta", "beta", "acme", VS::Verified);
  home.put(record("Alpha", Kind::External, MediaType::Gif));
  home.put_link("Alpha", "Alpha", "blank", VS::Verified);
  Extension lower_a = record("a", Kind::External, MediaType::Gif);
  // With no import source the expected entry has no import_source key at all, whereas A, Alpha and
  // imgx are expected with "local_file".
  lower_a.importSource.reset();
  home.put(lower_a);
  home.put(record("A", Kind::External, MediaType::Gif));
  // The stored name and address under the id "local" must not show: the entry expected for A
  // carries "Local file", no url and status unknown, the same as for extensions without any link.
  home.put_publisher("local", "Someone", "https://local.test");
  home.put_link("A", "A", "local", VS::Unknown);
  // Of the three variables only the two embedded ones are expected among the executables, sorted
  // by variable name (yy before zz) although stored the other way round; the external one is left
  // out.
  home.put(record("imgx", Kind::External, MediaType::Image,
                  {{"zz", embedded("probe-dep", "the prober")},
                   {"yy", embedded("absent-dep", "not in the manifest")},
                   {"ext", external("user's")}}));
  // Differs in case from the installed Alpha, and Alpha is expected with is_preferred false, so
  // the preferred name has to match exactly.
  home.put_preferred("Gif", "alpha");
  home.put_preferred("Image", "imgx");

  auto list = program.call("feature_ext_get_extensions_list");
  ASSERT_TRUE(list.ok) << list.text << program.stderr_text();
  // Builds one expected list entry with its keys in the order the program writes them. The
  // optional url and source are skipped when unset, while an empty executables array is still
  // written as [].
  auto item = [](const std::string& name, const std::string& type, bool preferred, bool predefined,
                 const ordered_json& pub, const ordered_json& executables = ordered_json::array(),
                 const std::optional<std::string>& url = std::nullopt,
                 const std::optional<std::string>& source = std::nullopt) {
    ordered_json i{{"name", name}, {"description", name + " described"}, {"version", 1}, {"media_type", type}};
    if (url) i["url"] = *url;
    if (source) i["import_source"] = *source;
    i["is_preferred"] = preferred;
    i["is_predefined"] = predefined;
    i["publisher"] = pub;
    i["embedded_dependency_executables"] = executables;
    return i;
  };
  const ordered_json own = publisher("com.quenlo", "Quenlo", "https://quenlo.invalid", "official");
  const ordered_json local = publisher("local", "Local file", std::nullopt, "unknown");
  const std::string probe_path = (home.data / "dependencies_executable" / "probe-dep" / "bin" / "probe-dep").string();
  // yy's dependency is unknown to the manifest, so its entry has no executable_path and keeps the
  // record's description alone. For zz the manifest's own text follows the record's description
  // after a blank line.
  const ordered_json executables = ordered_json::array(
      {ordered_json{{"variable_name", "yy"}, {"dependency_name", "absent-dep"}, {"description", "not in the manifest"}},
       ordered_json{{"variable_name", "zz"},
                    {"dependency_name", "probe-dep"},
                    {"description", "the prober\n\nProbes media"},
                    {"executable_path", probe_path}}});
  // Predefined entries come first, then imported ones by name without regard to case: A, a, Alpha,
  // beta, imgx. Plain byte order would give A, Alpha, a instead. A precedes a although a was
  // stored first, so the tie does not fall back to insertion order.
  const ordered_json expected{
      {"extensions", ordered_json::array({
                         item("pimg", "image", false, true, own),
                         item("pvid", "video", false, true,
                              publisher("blank", "Blank Inc", "https://quenlo.invalid", "official")),
                         item("A", "gif", false, false, local, ordered_json::array(), std::nullopt, "local_file"),
                         item("a", "gif", false, false, local),
                         item("Alpha", "gif", false, false, publisher("blank", "Blank Inc", std::nullopt, "verified"),
                              ordered_json::array(), std::nullopt, "local_file"),
                         item("beta", "gif", false, false,
                              publisher("acme", "Acme", "https://acme.test", "verified"), ordered_json::array(),
                              "https://x.test/beta", "url"),
                         item("imgx", "image", true, false, local, executables, std::nullopt, "local_file"),
                     })}};
  // Compares text, not parsed values, so key order and omitted keys count as well.
  EXPECT_EQ(list.text, expected.dump());

  // A link stored under one name that names another fails the whole list.
  home.put_link("a", "zzz", "acme", VS::Verified);
  EXPECT_EQ(refusal(program.call("feature_ext_get_extensions_list")),
            "store-cli-extensions-publishers-extension-link-id-mismatch");
  // The refusal must also reach analytics. The wait allows for the body arriving after the answer;
  // the bodies received so far are printed on failure.
  EXPECT_TRUE(wait_for_body(analytics, "ext-get-extensions-list-error")) << json(bodies(analytics)).dump();
  program.stop();
}

// ---------------------------------------------------------------- preferred extension

TEST(ExtManagementE2e, ThePreferredExtensionIsWrittenForItsOwnMediaTypeOnly) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  test_support::ScriptedServer analytics{kOk};
  ExtHome home;
  Running program;
  home.start(program, {}, analytics.url("/i/v0/e/"));
  if (HasFatalFailure()) return;
  home.put(record("pvid", Kind::EmbeddedPredefined, MediaType::Video));
  home.put(record("vx", Kind::External, MediaType::Video));
  // No extension named imgx is stored in this test; the row is there to show that a choice for
  // Video leaves another media type's row alone.
  home.put_preferred("Image", "imgx");
  home.put_preferred("Video", "vx");

  // A predefined extension can be chosen like any other; the image row stays.
  auto set = program.call("feature_ext_set_preferred_extension", {{"extensionName", "pvid"}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(set.text, "null");
  // The rows hold JSON strings, hence the quotes inside the text. Video has moved from vx to pvid
  // and Image is as it was put.
  const std::string both = "preferred_extension_MediaType::Image=\"imgx\"\n"
                           "preferred_extension_MediaType::Video=\"pvid\"\n";
  EXPECT_EQ(home.preferred_rows(), both);

  // Only the case differs from pvid, so the lookup by name is exact. The rows are compared again
  // afterwards because a refused choice must write nothing.
  EXPECT_EQ(refusal(program.call("feature_ext_set_preferred_extension", {{"extensionName", "PVID"}})),
            "cli-extensions-store-extension-not-found PVID");
  EXPECT_EQ(home.preferred_rows(), both);
  EXPECT_TRUE(wait_for_body(analytics, "ext-set-preferred-extension-error")) << json(bodies(analytics)).dump();
  program.stop();
}

// ---------------------------------------------------------------- deletion

TEST(ExtManagementE2e, DeletionRemovesAnImportedExtensionWithEverythingKeptForIt) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ExtHome home;
  Running program;
  home.start(program);
  if (HasFatalFailure()) return;
  // Waits for the migrations to be recorded, since the test inserts straight into jobs_history and
  // debug_traces, and those inserts would fail before the tables exist.
  ASSERT_EQ(home.query_until(home.extensions_database, "SELECT count(*) FROM _migrations;", "2\n"), "2\n");

  using VS = ext::storage_publishers::VerificationStatus;
  home.put(record("pvid", Kind::EmbeddedPredefined, MediaType::Video));
  // gone and stay get the same kinds of data, a variable value, a publisher link and history, so
  // each later check shows both what is removed and what must survive.
  home.put(record("gone", Kind::External, MediaType::Image, {{"v", external("a value")}}));
  home.put(record("stay", Kind::External, MediaType::Image, {{"v", external("a value")}}));
  home.put(record("fresh", Kind::External, MediaType::Gif));
  home.put_value("gone", "v", "mine");
  home.put_value("stay", "v", "theirs");
  // Linked from gone alone, so it is expected to disappear together with that link, while other
  // stays because stay still uses it.
  home.put_publisher("solo", "Solo", "https://solo.test");
  home.put_link("gone", "gone", "solo", VS::Verified);
  home.put_publisher("other", "Other", "https://other.test");
  home.put_link("stay", "stay", "other", VS::Unknown);
  home.put_preferred("Image", "gone");
  home.put_preferred("Video", "pvid");
  std::string history;
  // ghost gets history but no extension record, which the last refusal in this test relies on.
  // Each job is inserted before the trace that names it in job_id.
  for (const char* name : {"gone", "stay", "ghost"}) {
    const std::string n = name;
    history += "INSERT INTO jobs_history (id, media_presets_global, time_started, time_finished, status, "
               "extension_name, media_type, input_file_path, input_file_size_bytes) VALUES ('job-" + n +
               "', '{}', '2026-01-01 00:00:00.000', '2026-01-01 00:00:01.000', 'completed', '" + n +
               "', 'image', '/in', 1);\n";
    history += "INSERT INTO debug_traces (id, timestamp, job_id, input_file_path, extension_name, event) VALUES "
               "('trace-" + n + "', '2026-01-01 00:00:00.000', 'job-" + n + "', '/in', '" + n + "', '{}');\n";
  }
  ASSERT_EQ(home.query(home.extensions_database, history), "");
  const auto names_in = [&](const std::string& table) {
    return home.query(home.extensions_database, "SELECT extension_name FROM " + table + " ORDER BY extension_name;");
  };
  // A snapshot of both stores as one text, compared after the refused deletion to show that no
  // link, publisher or value was touched.
  const std::string stores_before = home.rows("extensions_publishers") + home.rows("extensions_variables");

  // The refusal has to come before any removal: the checks that follow find the records, links,
  // values, preferences and history unchanged.
  EXPECT_EQ(refusal(program.call("feature_ext_delete_extension", {{"extensionName", "pvid"}})),
            "ext-management-delete-predefined-extension-forbidden");
  EXPECT_EQ(home.query(home.stores_database, "SELECT key FROM extensions ORDER BY key;"), "fresh\ngone\npvid\nstay\n");
  EXPECT_EQ(home.rows("extensions_publishers") + home.rows("extensions_variables"), stores_before);
  EXPECT_EQ(home.preferred_rows(), "preferred_extension_MediaType::Image=\"gone\"\n"
                                   "preferred_extension_MediaType::Video=\"pvid\"\n");
  EXPECT_EQ(names_in("jobs_history"), "ghost\ngone\nstay\n");

  auto deleted = program.call("feature_ext_delete_extension", {{"extensionName", "gone"}});
  ASSERT_TRUE(deleted.ok) << deleted.text << program.stderr_text();
  EXPECT_EQ(deleted.text, "null");
  EXPECT_EQ(home.query(home.stores_database, "SELECT key FROM extensions ORDER BY key;"), "fresh\npvid\nstay\n");
  // Value rows are keyed by extension and variable joined with a dash, so gone-v must be missing
  // and stay-v present.
  EXPECT_EQ(home.query(home.stores_database, "SELECT key FROM extensions_variables ORDER BY key;"), "stay-v\n");
  // Links and publishers share one table, told apart by the key's prefix. Both extension:gone and
  // publisher:solo must be gone, so deletion also clears a publisher that no link uses any more.
  EXPECT_EQ(home.query(home.stores_database, "SELECT key FROM extensions_publishers ORDER BY key;"),
            "extension:stay\npublisher:other\n");
  // The Image row is removed, not left naming an extension that no longer exists; Video's choice
  // is untouched.
  EXPECT_EQ(home.preferred_rows(), "preferred_extension_MediaType::Video=\"pvid\"\n");
  EXPECT_EQ(names_in("jobs_history"), "ghost\nstay\n");
  EXPECT_EQ(names_in("debug_traces"), "ghost\nstay\n");

  // fresh has no values, link, preference or history, so this shows that deletion does not depend
  // on finding any of them.
  auto without_history = program.call("feature_ext_delete_extension", {{"extensionName", "fresh"}});
  EXPECT_TRUE(without_history.ok) << without_history.text;

  // A name that is not installed deletes nothing, not even history naming it.
  EXPECT_EQ(refusal(program.call("feature_ext_delete_extension", {{"extensionName", "ghost"}})),
            "cli-extensions-store-extension-not-found ghost");
  EXPECT_EQ(names_in("jobs_history"), "ghost\nstay\n");
  EXPECT_EQ(names_in("debug_traces"), "ghost\nstay\n");
  program.stop();
}

// ---------------------------------------------------------------- variables

TEST(ExtManagementE2e, ExternalVariablesAreListedSetAndCleared) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ExtHome home;
  Running program;
  home.start(program);
  if (HasFatalFailure()) return;
  // Has both a default and, below, a stored value, so the list must report the two separately:
  // "stored" as value and "fallback" as default_value.
  home.put(record("beta", Kind::External, MediaType::Gif, {{"v", external("beta's", "fallback")}}));
  // The variables are declared as z, b and are expected as b, z. emb is an embedded dependency and
  // must not be listed.
  home.put(record("Alpha", Kind::External, MediaType::Gif,
                  {{"z", external("last")}, {"b", external("first")}, {"emb", embedded("probe-dep", "a tool")}}));
  // The name differs from Alpha in case only. The expected order Alpha, alpha, beta also shows
  // that this list, unlike the extensions list, does not put predefined extensions first.
  home.put(record("alpha", Kind::EmbeddedPredefined, MediaType::Video, {{"x", external("lower")}}));
  home.put_value("beta", "v", "stored");

  const auto list = [&] { return program.call("feature_ext_get_extension_variables_list"); };
  // with_value tells an absent "value" member from one that is null; in JSON these are different
  // requests, and both are tested.
  const auto upsert = [&](const std::string& variable, const json& value, bool with_value = true) {
    json args{{"extensionName", "Alpha"}, {"variableName", variable}};
    if (with_value) args["value"] = value;
    return program.call("feature_ext_upsert_extension_variable_value", args);
  };
  // Written out as text to fix the member order. The value and the default go through dump(), so
  // nullptr becomes null and a string gets its quotes; the names and description are pasted
  // unescaped and must need no escaping.
  const auto item = [](const std::string& e, const std::string& v, const std::string& d, const json& value,
                       const json& default_value) {
    return R"({"extension_name":")" + e + R"(","variable_name":")" + v + R"(","description":")" + d +
           R"(","value":{"type":"string","value":)" + value.dump() + R"(,"default_value":)" + default_value.dump() +
           "}}";
  };
  auto listed = list();
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.text, R"({"variables":[)" + item("Alpha", "b", "first", nullptr, nullptr) + "," +
                             item("Alpha", "z", "last", nullptr, nullptr) + "," +
                             item("alpha", "x", "lower", nullptr, nullptr) + "," +
                             item("beta", "v", "beta's", "stored", "fallback") + "]}");

  // An empty text is a value; null and a missing value clear it.
  struct Step {
    std::string variable;
    json value;
    bool with_value;
    std::string stored_rows;
  };
  // The rows' JSON comes from the entity's own to_json(), so the expectation follows the stored
  // form without spelling it out here.
  const std::string beta_row = "beta-v=" + ext::storage_variables::VariableEntity{"beta", "v", ext::storage_variables::entity_value::String{"stored"}}.to_json() + "\n";
  const std::string empty_b =
      "Alpha-b=" +
      ext::storage_variables::VariableEntity{"Alpha", "b", ext::storage_variables::entity_value::String{""}}.to_json() +
      "\n";
  const std::string z_row =
      "Alpha-z=" +
      ext::storage_variables::VariableEntity{"Alpha", "z", ext::storage_variables::entity_value::String{"zed"}}.to_json() +
      "\n";
  // The steps run in order on one store, and each expects the rows the earlier ones left. The
  // third removes Alpha-z; the fourth sends no value when the row is already gone, so clearing
  // twice must succeed as well. beta's row stays throughout.
  for (const Step& s : {Step{"b", {{"type", "string"}, {"value", ""}}, true, empty_b + beta_row},
                        Step{"z", {{"type", "string"}, {"value", "zed"}}, true, empty_b + z_row + beta_row},
                        Step{"z", nullptr, true, empty_b + beta_row},
                        Step{"z", nullptr, false, empty_b + beta_row}}) {
    auto done = upsert(s.variable, s.value, s.with_value);
    EXPECT_TRUE(done.ok) << s.variable << " " << s.value.dump() << " " << done.text;
    EXPECT_EQ(home.rows("extensions_variables"), s.stored_rows) << s.variable << " " << s.value.dump();
  }
  listed = list();
  ASSERT_TRUE(listed.ok) << listed.text;
  // The stored empty text must come back as "" and not as null, which is what an unset variable
  // shows.
  EXPECT_NE(listed.text.find(item("Alpha", "b", "first", "", nullptr)), std::string::npos) << listed.text;

  struct Refused {
    std::string variable;
    std::string error;
  };
  // nope is not declared by Alpha at all; emb is declared but as an embedded dependency, which
  // gets an error of its own.
  for (const Refused& r : {Refused{"nope", "ext-management-upsert-variable-not-found"},
                           Refused{"emb", "ext-management-upsert-variable-embedded-dependency-forbidden"}})
    EXPECT_EQ(refusal(upsert(r.variable, {{"type", "string"}, {"value", "x"}})), r.error);
  // Even a request that would only clear a value is refused when the extension is not installed.
  EXPECT_EQ(refusal(program.call("feature_ext_upsert_extension_variable_value",
                                 {{"extensionName", "nobody"}, {"variableName", "v"}, {"value", nullptr}})),
            "cli-extensions-store-extension-not-found nobody");

  // A default that is not text fails the whole list; so does a row that does not read.
  home.put(record("num", Kind::External, MediaType::Pdf, {{"n", external("a number", 5)}}));
  EXPECT_EQ(refusal(list()), "ext-management-variable-default-value-not-supported");
  // Takes the number default away again, so that the next refusal can only come from the junk row.
  ASSERT_EQ(home.query(home.stores_database, "DELETE FROM extensions WHERE key = 'num';"), "");
  // Valid JSON, but it has nothing except the extension's name, so it cannot be read as a
  // variable's value.
  home.put("extensions_variables", "junk", R"({"extensionName":"beta"})");
  EXPECT_EQ(refusal(list()), "store-cli-extensions-variables-find-by-extension-id-error");
  program.stop();
}

// ---------------------------------------------------------------- health checks

// A module whose prepareExecutables answers `executables` (JavaScript text).
std::string module(const std::string& name, const std::string& executables) {
  // The executables text is pasted in as a JavaScript expression, so it can refer to the parameter
  // c, as c.variables.tool does below.
  return "export default {\n  extensionMetadata() { return { name: \"" + name +
         "\", version: 1, description: \"d\", supportedMediaType: \"video\" }; },\n"
         "  prepareExecutables(c) { return " + executables + "; },\n};\n";
}

// Writes one executable entry that runs a script through /bin/sh. regex is JavaScript source, so a
// pattern must bring its own quotes and "null" means no output check.
std::string sh(const std::string& id, const std::string& script, int exit_code = 0,
               const std::string& regex = "null") {
  // The id becomes a bare object key, so it must be a valid JavaScript identifier. The script
  // passes through dump() to become a properly escaped string literal.
  return id + ": { absolutePath: \"/bin/sh\", healthcheck: { exitCode: " + std::to_string(exit_code) +
         ", args: [\"-c\", " + json(script).dump() + "], combinedOutputRegex: " + regex + " } }";
}

TEST(ExtManagementE2e, HealthChecksRunEachDeclaredExecutableAndReportWhatTheyFound) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ExtHome home;
  Running program;
  home.start(program);
  if (HasFatalFailure()) return;

  auto none = program.call("feature_ext_healthcheck_all_extensions_executables");
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.text, R"({"items":[]})");

  const fs::path plain = home.tmp.path() / "plain.sh";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // mode changes. The script itself is valid; only the missing execute permission can make it
  // fail.
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);
  const std::string path_of = "{ absolutePath: " + json(plain.string()).dump() +
                              ", healthcheck: { exitCode: 0, args: [], combinedOutputRegex: null } }";
  // Declared out of order: the check goes by id.
  const std::string executables =
      "{ " + sh("h", "printf out", 0, "\"nomatch\"") + ", " + sh("g", "exit 0", 0, "\"(\"") + ", " +
      "f: { absolutePath: c.variables.tool, healthcheck: { exitCode: 0, args: [], combinedOutputRegex: null } }, " +
      sh("e", "exit 1") + ", d: " + path_of + ", " +
      "c: { absolutePath: " + json(home.tmp.path().string()).dump() +
      ", healthcheck: { exitCode: 0, args: [], combinedOutputRegex: null } }, " +
      "b: { absolutePath: \"/usr/bin/ffmpeg\", healthcheck: { exitCode: 0, args: [\"-version\"], "
      "combinedOutputRegex: \"^ffmpeg version\" } }, " +
      sh("a", "printf out; printf err >&2", 0, "\"t\\\\ne\"") + " }";
  // The external variable tool never gets a value, so executable f, whose path is
  // c.variables.tool, has nothing to run and must be reported as unresolved.
  home.put(record("hc-main", Kind::External, MediaType::Video, {{"tool", external("a tool")}},
                  module("hc-main", executables)));
  // Does not parse as JavaScript; the check of all extensions must report this on its own entry
  // and still go on to the others.
  home.put(record("hc-broken", Kind::External, MediaType::Video, {}, "this is not a module ("));
  home.put(record("HC-other", Kind::External, MediaType::Video, {}, module("HC-other", "{ " + sh("only", "exit 0") + " }")));

  auto main = program.call("feature_ext_healthcheck_extension_executables", {{"extensionName", "hc-main"}});
  ASSERT_TRUE(main.ok) << main.text << program.stderr_text();
  const json& items = main.value.at("item").at("items");
  // Fatal on purpose: the checks below index items up to 7.
  ASSERT_EQ(items.size(), 8u) << main.text;
  std::vector<std::string> ids;
  for (const json& i : items) ids.push_back(i.at("executable_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  // The output is stdout, a newline, then stderr: "out" and "err" give "out\nerr". Escaping is
  // undone twice on the way, so a's pattern arrives as t\ne and matches across that joint.
  EXPECT_EQ(items[0].dump(), R"({"args":["-c","printf out; printf err >&2"],"executable":"/bin/sh","executable_id":"a",)"
                             R"("result":{"exit_code":0,"output":"out\nerr","type":"success"}})");
  // This is b, which runs the real /usr/bin/ffmpeg, so the machine running the test needs it
  // installed at that path.
  EXPECT_EQ(items[1].at("result").at("type"), "success") << items[1].dump();
  // Pairs a position in the sorted items with its result: 2 is c, a directory; 3 is d, the file
  // without execute permission; 4 is e; 5 is f; 6 is g; 7 is h.
  struct Expected {
    std::size_t index;
    json result;
  };
  // An empty stdout and stderr still leave the joining newline, hence "\n" for e and g and "out\n"
  // for h. g is a success although its pattern "(" is not a valid regex, while h exits with 0 and
  // is still an error because its valid pattern does not match.
  for (const Expected& e :
       {Expected{2, {{"type", "non_executable"}, {"details", "Not executable"}}},
        Expected{3, {{"type", "non_executable"}, {"details", "Not executable"}}},
        Expected{4, {{"type", "error"}, {"exit_code", 1}, {"output", "\n"}, {"details", "Wrong exit code 1, expected 0"}}},
        Expected{5, {{"type", "unresolved_variable"}, {"reference", "$variable:unresolved:hc-main:tool"}}},
        Expected{6, {{"type", "success"}, {"exit_code", 0}, {"output", "\n"}}},
        Expected{7,
                 {{"type", "error"},
                  {"exit_code", 0},
                  {"output", "out\n"},
                  {"details", "Combined output validation failed, regex: nomatch, stdout: 'out', stderr: ''"}}}})
    EXPECT_EQ(items[e.index].at("result"), e.result) << items[e.index].dump();
  // The members in their declared order: the tag first.
  EXPECT_NE(main.text.find(R"("result":{"type":"error","exit_code":1,"output":"\n","details":)"), std::string::npos)
      << main.text;

  // With an executableId the answer keeps the same shape but holds that one check.
  auto one = program.call("feature_ext_healthcheck_extension_executables",
                          {{"extensionName", "hc-main"}, {"executableId", "e"}});
  ASSERT_TRUE(one.ok) << one.text;
  ASSERT_EQ(one.value.at("item").at("items").size(), 1u) << one.text;
  EXPECT_EQ(one.value.at("item").at("items")[0].at("executable_id"), "e");

  // An unknown executable is not a failed call: the answer is ok and carries the error inside the
  // item, next to an empty items list. An unknown extension, tried next, fails the call itself.
  auto undeclared = program.call("feature_ext_healthcheck_extension_executables",
                                 {{"extensionName", "hc-main"}, {"executableId", "x"}});
  ASSERT_TRUE(undeclared.ok) << undeclared.text;
  EXPECT_EQ(undeclared.text,
            R"({"item":{"extension_name":"hc-main","items":[],"error":"healthcheck-executable-not-found x"}})");
  EXPECT_EQ(refusal(program.call("feature_ext_healthcheck_extension_executables", {{"extensionName", "nobody"}})),
            "cli-extensions-store-extension-not-found nobody");

  auto all = program.call("feature_ext_healthcheck_all_extensions_executables");
  ASSERT_TRUE(all.ok) << all.text;
  const json& checked = all.value.at("items");
  ASSERT_EQ(checked.size(), 3u) << all.text;
  // Parsed objects dump their keys alphabetically, so "error" comes first here although the raw
  // answer above has it last. The order hc-broken, hc-main, HC-other ignores case; byte order
  // would put HC-other first.
  EXPECT_EQ(checked[0].dump(), R"({"error":"new-js-extension-error","extension_name":"hc-broken","items":[]})");
  EXPECT_EQ(checked[1].at("extension_name"), "hc-main");
  EXPECT_EQ(checked[1].at("items").size(), 8u);
  EXPECT_EQ(checked[2].dump(), R"({"extension_name":"HC-other","items":[{"args":["-c","exit 0"],"executable":"/bin/sh",)"
                               R"("executable_id":"only","result":{"exit_code":0,"output":"\n","type":"success"}}]})");
  program.stop();
}

// A check that would hang ends at the (shortened) time limit with its process
// group killed; one that floods its output keeps only the first bytes.
TEST(ExtManagementE2e, AHealthCheckThatHangsOrFloodsIsBounded) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ExtHome home;
  Running program;
  // Shortens both limits for this run, so the hanging check ends after about 1.5 seconds and the
  // flooding one is cut at 4096 bytes per stream.
  home.start(program, {{"QUENLO_TEST_HEALTHCHECK_TIME_LIMIT_MS", "1500"},
                       {"QUENLO_TEST_HEALTHCHECK_MAX_STREAM_BYTES", "4096"}});
  if (HasFatalFailure()) return;
  // exec replaces the shell with yes, which prints "y" lines without end; the sleep prints nothing
  // and far outlasts the limit. Neither ever ends by itself in time.
  const std::string executables = "{ " + sh("flood", "exec yes") + ", " + sh("hang", "sleep 3600") + " }";
  home.put(record("hc-limits", Kind::External, MediaType::Video, {}, module("hc-limits", executables)));

  auto checked = program.call("feature_ext_healthcheck_extension_executables", {{"extensionName", "hc-limits"}});
  ASSERT_TRUE(checked.ok) << checked.text;
  const json& items = checked.value.at("item").at("items");
  ASSERT_EQ(items.size(), 2u) << checked.text;
  for (const json& i : items) {
    EXPECT_EQ(i.at("result").at("type"), "error") << i.dump().substr(0, 300);
    // No process can exit with -1, as exit statuses run from 0 to 255, so the value marks a check
    // that did not end by itself.
    EXPECT_EQ(i.at("result").at("exit_code"), -1) << i.dump().substr(0, 300);
    EXPECT_EQ(i.at("result").at("details"), "Wrong exit code -1, expected 0");
    // flood writes to stdout alone, so its output is at most 4096 kept bytes plus the newline that
    // joins stdout to the empty stderr.
    EXPECT_LE(i.at("result").at("output").get<std::string>().size(), 4096u + 1u);
  }
  // The start of the stream is what is kept, and it is still reported although the check failed.
  EXPECT_EQ(items[0].at("result").at("output").get<std::string>().substr(0, 4), "y\ny\n");
  EXPECT_EQ(items[1].at("result").at("output"), "\n");
  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
