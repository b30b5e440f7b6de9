// Importing an extension through the real program: manifests in local files,
// code inline or on a loopback host, a publishing registry signed with the
// test's content key, and a recording analytics server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "e2e/analytics_bodies.hpp"
#include "e2e/content_host.hpp"
#include "e2e/ext_home.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace ext_home;

// A module whose parts the tests change one at a time. Its one stage runs
// "tool"; its health check would create `marker`.
struct Module {
  std::string name = "imp-video";
  std::string media = "video";
  std::string url;  // a JavaScript expression; empty: no url
  // Holds a JavaScript object literal that each test must fill in: left empty,
  // prepareExecutables() would return undefined.
  std::string executables;
  // The executableId has to match a key in executables, which is why the tests call their working
  // executable "tool".
  std::string stages = R"([{ id: "run", executableId: "tool" }])";
  std::string files = R"({ out: { type: "output", nameWithExtension: "out.webp" }, )"
                      R"(part: { type: "temporary", nameWithExtension: "part" } })";
  std::string args = R"([c.files.input, "-x", "y", c.files.out, "z", c.files.part])";
  // This is a function body, so it needs its own return statement.
  std::string on_new_line = R"(return { type: "skip" };)";
  // Placed ahead of the export, so it runs while the module loads, before any of its methods can
  // be called.
  std::string top;

  // Builds one entry for executables. The id is spliced in as an object key and must be a plain
  // JavaScript identifier, while the script is quoted through JSON and may hold quotes of its own.
  // The check passes when the script ends with exit_code: tool("b", "exit 1") expects 0 and
  // therefore fails.
  static std::string tool(const std::string& id, const std::string& script, int exit_code = 0) {
    return id + R"(: { absolutePath: "/bin/sh", healthcheck: { exitCode: )" + std::to_string(exit_code) +
           R"(, args: ["-c", )" + json(script).dump() + "], combinedOutputRegex: null } }";
  }

  // name and media are quoted here, whereas the other parts are inserted as raw JavaScript. Equal
  // fields give equal text, byte for byte, and the signature checks and the comparison with the
  // stored code depend on that.
  std::string text() const {
    return top + "\nexport default {\n  extensionMetadata() { return { name: " + json(name).dump() +
           ", version: 1, description: \"d\", supportedMediaType: " + json(media).dump() +
           (url.empty() ? "" : ", url: " + url) + " }; },\n  extensionVariables() { return {}; },\n"
           "  checkExtensionSupportsFile(c) { return true; },\n"
           "  prepareExecutables() { return " + executables +
           "; },\n  prepareStages(c) { return { stages: " + stages + ", files: " + files +
           " }; },\n  makeStageArgs(c) { return " + args + "; },\n  onNewLine(c) { " + on_new_line +
           " },\n  onExit(c) { return { type: \"complete\" }; },\n};\n";
  }
};

// The payload keys an import report may carry.
const std::vector<std::string> kPayloadKeys{"source_type",        "has_source",  "has_publisher_id",
                                            "has_extension_name", "has_details", "conflict_key",
                                            "has_conflicting_extension_name"};

// Runs the program against three helpers: an analytics server that records reports, a web host for
// the registry and module code, and a directory of local manifests. A test calls start(), writes a
// manifest, passes its path to import() and then compares the answer, the database rows and the
// last report.
class ImportE2e : public ::testing::Test {
 protected:
  void start(const Env& extra = {}) {
    // The directories must exist before the web host takes one as its root and before keys and
    // manifests are written into the others.
    fs::create_directories(home.tmp.path() / "publishing");
    fs::create_directories(home.tmp.path() / "manifests");
    fs::create_directories(home.tmp.path() / "publisher");
    // The access log lies outside the served directory and records the requests to this host, so
    // registry_requests() can show that no lookup took place.
    auto host = test_support::Nginx::start({.root = home.tmp.path() / "publishing",
                                            .server = "access_log " + access_log.string() + ";",
                                            .tls_cert = {},
                                            .tls_key = {}});
    ASSERT_TRUE(host) << host.error().render();
    publishing = std::move(*host);
    // This has to be set before home.start(), which reads it once while preparing the config.
    home.registry_base = publishing->url("");
    home.start(program, extra, analytics.url("/i/v0/e/"));
    // A failed ASSERT inside home.start() returns from that function only, so it has to be checked
    // here. The tests repeat the check after calling start() for the same reason.
    if (HasFatalFailure()) return;
    auto key = test_support::make_signing_key(home.tmp.path() / "publisher");
    ASSERT_TRUE(key) << key.error().render();
    publisher_key = *key;
  }

  // The manifest in a local file; `extension` is its "extension" object.
  std::string manifest(const std::string& file, const json& extension, const json& publisher = nullptr) const {
    json m{{"extension", extension}};
    if (!publisher.is_null()) m["publisher"] = publisher;
    // A repeated file name overwrites the earlier manifest while the path stays the same, which
    // lets a test change what a source holds between two imports.
    const fs::path path = home.tmp.path() / "manifests" / file;
    std::ofstream(path) << m.dump();
    return path.string();
  }
  // Without a signature the codeSignature key is still written, as a JSON null.
  static json inline_code(const std::string& code, const json& signature = nullptr) {
    return {{"type", "code"}, {"code", code}, {"codeSignature", signature}};
  }
  json signer(const std::string& id = "acme") const {
    // The public key is the base64 form of the whole PEM text and belongs to the pair that sign()
    // uses.
    return {{"id", id}, {"name", "Acme"}, {"url", "https://acme.test"},
            {"publicKey", codec::base64_encode(publisher_key.public_pem)}};
  }
  std::string sign(const std::string& code) const {
    const fs::path file = home.tmp.path() / "to-sign";
    // The signature covers exactly these bytes, so even an added newline makes it invalid. The
    // temporary stream closes the file before it is signed.
    std::ofstream(file) << code;
    auto signature = test_support::sign_file(publisher_key, file);
    EXPECT_TRUE(signature) << signature.error().render();
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded above and
    // an empty text is returned.
    return signature ? *signature : std::string();
  }
  void publish_registry(const std::string& text) {
    // The registry is signed with the home's content key, not with the publisher's key, and each
    // publication passes a higher number than the one before.
    auto published = test_support::publish_signed(home.tmp.path() / "publishing" / "registry.json5", text, *home.key,
                                                  ++ahead);
    ASSERT_TRUE(published) << published.error().render();
  }
  std::string registry_requests() const {
    // A missing log means the same as an empty one: nothing was requested.
    return fs::exists(access_log) ? test_support::read_file(access_log) : std::string();
  }

  // The answer of one import; always a result, "status" first.
  json import(const std::string& source, const json& bypass = json::array()) {
    auto answer = program.call("feature_ext_import_extension", {{"source", source}, {"bypass", bypass}});
    EXPECT_TRUE(answer.ok) << answer.text;
    // The raw text is checked because the parsed object keeps its keys sorted and would hide the
    // order in which they were sent.
    EXPECT_TRUE(answer.text.starts_with(R"({"status":)")) << answer.text;
    return answer.value;
  }

  // The last report of `id` carries exactly the payload keys `keys` of kPayloadKeys.
  void expect_report(const std::string& id, const std::set<std::string>& keys) {
    // The quotes around the id keep it from matching a longer id that merely begins or ends with
    // it.
    ASSERT_TRUE(wait_for_body(analytics, "\"" + id + "\"")) << id;
    std::optional<json> last;
    // Later matches overwrite earlier ones, so the newest report counts when an id was sent more
    // than once.
    for (const std::string& body : bodies(analytics)) {
      if (body.find("\"" + id + "\"") == std::string::npos) continue;
      // With exceptions turned off, a body that is not JSON yields a discarded value, which
      // is_object() then rejects.
      const json event = json::parse(body, nullptr, false);
      if (event.is_object() && event.contains("properties")) last = event.at("properties");
    }
    ASSERT_TRUE(last) << id << " " << json(bodies(analytics)).dump();
    // This works in both directions: a listed key must be present and an unlisted one absent.
    // Payload keys outside kPayloadKeys are not looked at.
    for (const std::string& key : kPayloadKeys)
      EXPECT_EQ(last->contains(key), keys.contains(key)) << id << " " << key << " " << last->dump();
    if (keys.contains("conflict_key")) {
      EXPECT_EQ(last->at("conflict_key"), "name");
    }
  }

  test_support::ScriptedServer analytics{kOk};
  // Must stay above access_log, whose initializer reads home.tmp, and above program and
  // publishing, so that those are destroyed while the home still exists.
  ExtHome home;
  Running program;
  std::unique_ptr<test_support::Nginx> publishing;
  fs::path access_log = home.tmp.path() / "registry-access.log";
  test_support::SigningKey publisher_key;
  int ahead = 0;
};

// Gets unsigned code past the signature step, so the import goes on to the warning that shows its
// commands.
const json kUnverified = json::array({"signature_failure"});
// Also accepts the command warning, which lets health checks run if the same code was shown
// before.
const json kUnverifiedAccepted = json::array({"signature_failure", "command_warning"});

// Goes through sources that cannot be read first, then takes one unsigned module through each
// stage: refused without a bypass, shown with its commands, installed, refused as a duplicate and
// finally replaced.
TEST_F(ImportE2e, UnverifiedCodeShowsItsCommandsBeforeAnythingRunsAndInstallsOnceAccepted) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  if (HasFatalFailure()) return;

  // Plain http is refused before anything is fetched.
  test_support::ScriptedServer source_host{kOk};
  const std::string insecure = source_host.url("/manifest.json");
  json answer = import(insecure);
  EXPECT_EQ(answer.at("status"), "failure");
  EXPECT_NE(answer.at("details").get<std::string>().find("ext-import-insecure-url source=" + insecure),
            std::string::npos)
      << answer.dump();
  // An empty request list proves that the refusal came from the address alone.
  EXPECT_TRUE(source_host.requests().empty());

  // A file URL is a path that does not read.
  const std::string file_url = "file://" + (home.tmp.path() / "manifests" / "x.json").string();
  answer = import(file_url);
  EXPECT_EQ(answer.at("status"), "failure");
  EXPECT_TRUE(answer.at("details").get<std::string>().starts_with("ext-import-read-manifest source=" + file_url))
      << answer.dump();
  EXPECT_NE(answer.at("details").get<std::string>().find("ext-import-read-file path=" + file_url), std::string::npos);
  expect_report("ext-import-extension-failure", {"source_type", "has_source"});
  // The only import before this one used an http address, so a report with the file type must come
  // from the file URL.
  EXPECT_TRUE(wait_for_body(analytics, R"("source_type":"file")"));

  // A FIFO is refused without waiting for a writer.
  const fs::path fifo = home.tmp.path() / "manifests" / "fifo.json";
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // plain open would hang the import.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  answer = import(fifo.string());
  EXPECT_EQ(answer.at("status"), "failure");
  EXPECT_NE(answer.at("details").get<std::string>().find("ext-import-read-file path="), std::string::npos);
  // So is a file larger than 16 MiB (sparse: nothing is written).
  const fs::path large = home.tmp.path() / "manifests" / "large.json";
  // resize_file() needs an existing file, so an empty one is created first. It then grows to
  // 16777217 bytes, one byte past the limit.
  std::ofstream(large).close();
  fs::resize_file(large, 16 * 1024 * 1024 + 1);
  answer = import(large.string());
  EXPECT_EQ(answer.at("status"), "failure");
  EXPECT_NE(answer.at("details").get<std::string>().find("ext-import-read-file path=" + large.string()),
            std::string::npos);
  // Only an argument that does not read is an IPC error.
  auto unreadable = program.call("feature_ext_import_extension", {{"source", large.string()}, {"bypass", "conflict"}});
  // bypass is a bare string here instead of a list, so the call itself fails. The same source with
  // a proper list gave a normal answer with status failure above.
  EXPECT_FALSE(unreadable.ok) << unreadable.text;

  const fs::path marker = home.tmp.path() / "healthcheck-ran";
  Module module;
  // The health check leaves a file behind when it runs, so the marker tells later whether any
  // process was started.
  module.executables = "{ " + Module::tool("tool", "touch '" + marker.string() + "'") + " }";
  const std::string source = manifest("unsigned.json", inline_code(module.text()));

  answer = import(source);
  EXPECT_EQ(answer, json({{"status", "source_verification_failed"}}));
  expect_report("ext-import-extension-signature-failed", {"source_type", "has_source"});
  // The log is still empty, so neither the start nor the unsigned manifest caused a registry
  // lookup.
  EXPECT_EQ(registry_requests(), "");

  answer = import(source, kUnverified);
  ASSERT_EQ(answer.at("status"), "command_warning") << answer.dump();
  EXPECT_EQ(answer.at("show_disclaimer"), true);
  // Input becomes a sample name, and each other file is named after its zero-based place in the
  // argument list: c.files.out is argument 3 and keeps its extension as file_3.webp, while
  // c.files.part is argument 5 and has none. The health check command follows the stage command.
  const json examples = json::array(
      {{{"executable", "/bin/sh"}, {"args", {"input.mp4", "-x", "y", "file_3.webp", "z", "file_5"}}},
       {{"executable", "/bin/sh"}, {"args", {"-c", "touch '" + marker.string() + "'"}}}});
  EXPECT_EQ(answer.at("examples"), examples);
  EXPECT_FALSE(fs::exists(marker)) << "the health check ran before the commands were accepted";
  expect_report("ext-import-extension-command-warning",
                {"source_type", "has_source", "has_publisher_id", "has_extension_name"});
  EXPECT_EQ(home.keys_of("extensions"), "");

  answer = import(source, kUnverifiedAccepted);
  ASSERT_EQ(answer, json({{"status", "success"}})) << program.stderr_text();
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(home.keys_of("extensions"), "imp-video\n");
  // A local file without a publisher is linked to a shared "local" entry with an empty key and an
  // unknown status. The extension row comes first because rows() sorts by key.
  EXPECT_EQ(home.rows("extensions_publishers"),
            R"(extension:imp-video={"type":"extensionLink","extension_name":"imp-video","publisher_id":"local",)"
            R"("verification_status":"unknown"})" "\n"
            R"(publisher:local={"type":"publisher","publisher":{"id":"local","name":"Local file",)"
            R"("url":"http://127.0.0.1","publicKey":""}})" "\n");
  EXPECT_EQ(home.preferred_rows(), "preferred_extension_MediaType::Video=\"imp-video\"\n");
  const json stored = json::parse(home.query(home.stores_database, "SELECT value FROM extensions;"));
  EXPECT_EQ(stored.at("kind"), "External");
  EXPECT_EQ(stored.at("importSource"), "local_file");

  // Again: a conflict, unless it is accepted; then the old one goes first.
  answer = import(source, kUnverifiedAccepted);
  // The two accepted warnings do not cover a duplicate name; that needs "conflict" in the list as
  // well.
  EXPECT_EQ(answer, json({{"status", "conflict"}}));
  expect_report("ext-import-extension-conflict",
                {"source_type", "has_source", "has_publisher_id", "has_extension_name"});
  // Gives the installed record a variable, a stored value and a rival preference, none of which
  // the new module has, so anything left over from the old one would show up below.
  home.put("extensions", "imp-video", record("imp-video", Kind::External, MediaType::Video, {{"v", external("old")}},
                                             module.text()).to_json());
  home.put_value("imp-video", "v", "kept by the old one");
  home.put_preferred("Video", "someone-else");
  answer = import(source, json::array({"signature_failure", "command_warning", "conflict"}));
  ASSERT_EQ(answer, json({{"status", "success"}})) << program.stderr_text();
  EXPECT_EQ(home.rows("extensions_variables"), "");
  // The import takes over the preference for its media type even though another name held it.
  EXPECT_EQ(home.preferred_rows(), "preferred_extension_MediaType::Video=\"imp-video\"\n");
  // The module declares no variables, so the old "v" must be gone and not merged into the new
  // record.
  EXPECT_EQ(json::parse(home.query(home.stores_database, "SELECT value FROM extensions;")).at("variables"),
            json::object());
  program.stop();
}

// The user accepts a warning for the code it showed; a source that then
// serves other code gets a warning for that code before any of its processes
// runs or it is installed.
TEST_F(ImportE2e, AnAcceptedWarningHoldsOnlyForTheCodeItShowed) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  if (HasFatalFailure()) return;
  struct Case {
    std::string what;
    bool by_url;
    // The shown module's health check fails, so its acceptance meets a validation warning too.
    bool validation_warning;
    // The bypass list used both for the swapped code and for the repeat that installs it.
    json accept;
  };
  for (const Case& c : std::vector<Case>{
           {"code on a host, swapped after its command warning", true, false, kUnverifiedAccepted},
           {"inline code, swapped after its validation warning", false, true,
            json::array({"signature_failure", "command_warning", "validation_warning"})}}) {
    const std::string name = c.by_url ? "swap-url" : "swap-inline";
    const fs::path marker = home.tmp.path() / (name + "-ran");
    Module shown_module;
    shown_module.name = name;
    shown_module.executables =
        "{ " + Module::tool("tool", "echo shown-to-the-user", c.validation_warning ? 3 : 0) + " }";
    // The copy keeps the name and differs in its health check alone, so only the code can tell the
    // two modules apart.
    Module swapped = shown_module;
    swapped.executables = "{ " + Module::tool("tool", "touch '" + marker.string() + "'") + " }";
    const auto serve = [&](const Module& m) {
      if (!c.by_url) return manifest(name + ".json", inline_code(m.text()));
      const fs::path code = home.tmp.path() / "publishing" / (name + ".mjs");
      const fs::path next = home.tmp.path() / "publishing" / (name + ".next");
      std::ofstream(next) << m.text();
      // The new code is written under another name and then renamed over the old one in the same
      // directory, so the host never serves a half-written file.
      fs::rename(next, code);
      return manifest(name + ".json", json{{"type", "url"}, {"code_url", publishing->url("/" + name + ".mjs")}});
    };

    const std::string source = serve(shown_module);
    json answer = import(source, kUnverified);
    ASSERT_EQ(answer.at("status"), "command_warning") << c.what << " " << answer.dump();
    EXPECT_NE(answer.at("examples").dump().find("shown-to-the-user"), std::string::npos) << c.what;
    // The shown script exits with 0 while its check expects 3, so accepting the commands leads to
    // a validation warning. Its acceptance must not carry over to other code either.
    if (c.validation_warning) {
      answer = import(source, kUnverifiedAccepted);
      ASSERT_EQ(answer.at("status"), "validation_warning") << c.what << " " << answer.dump();
    }

    // Accepting it once other code is served shows that code's commands instead.
    serve(swapped);
    // The list contains command_warning, and yet that warning is expected again: the acceptance
    // was given for the earlier text.
    answer = import(source, c.accept);
    ASSERT_EQ(answer.at("status"), "command_warning") << c.what << " " << answer.dump();
    EXPECT_EQ(answer.at("show_disclaimer"), true);
    EXPECT_NE(answer.at("examples").dump().find("touch"), std::string::npos) << c.what << " " << answer.dump();
    EXPECT_FALSE(fs::exists(marker)) << c.what << ": code nobody was shown ran";
    EXPECT_EQ(home.keys_of("extensions").find(name), std::string::npos) << c.what;

    // Accepting the code that was shown installs exactly that code.
    answer = import(source, c.accept);
    ASSERT_EQ(answer, json({{"status", "success"}})) << c.what << " " << program.stderr_text();
    EXPECT_TRUE(fs::exists(marker)) << c.what;
    const json stored =
        json::parse(home.query(home.stores_database, "SELECT value FROM extensions WHERE key = '" + name + "';"));
    EXPECT_EQ(stored.at("codeJs"), swapped.text()) << c.what;
  }
  program.stop();
}

// Uses one signed module and changes the registry around it, so each answer follows from the
// signature, the registry entry or the stored rows and not from the code.
TEST_F(ImportE2e, SignedCodeIsJudgedByItsSignatureAndTheRegistry) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  if (HasFatalFailure()) return;
  // Holds the five bypass names used in these tests, to show which refusals stay in force even
  // when everything is accepted.
  const json all = json::array({"validation_failure", "signature_failure", "conflict", "validation_warning",
                                "command_warning"});
  Module module;
  module.name = "signed-ext";
  module.executables = "{ " + Module::tool("tool", "exit 0") + " }";
  const std::string code = module.text();
  const std::string signature = sign(code);
  const std::string key = signer().at("publicKey");

  // The code on a loopback host, trusted through its publisher's key.
  std::ofstream(home.tmp.path() / "publishing" / "signed.mjs") << code;
  // The registry lists the key under the id x, while the manifest's signer is acme. The import
  // succeeds all the same, so trust follows the key and not the id.
  publish_registry("{trustedPublishers: [{id: 'x', name: 'X', url: 'u', publicKey: '" + key +
                   "'}], trustedExtensions: []}");
  const json by_url{{"type", "url"}, {"code_url", publishing->url("/signed.mjs")}, {"codeSignature", signature}};
  // No bypass is passed: code trusted through the registry installs without a command warning.
  json answer = import(manifest("by-url.json", by_url, signer()));
  ASSERT_EQ(answer, json({{"status", "success"}})) << program.stderr_text();
  EXPECT_NE(home.rows("extensions_publishers").find(R"("publisher_id":"acme","verification_status":"verified")"),
            std::string::npos)
      << home.rows("extensions_publishers");
  EXPECT_EQ(json::parse(home.query(home.stores_database, "SELECT value FROM extensions;")).at("importSource"), "url");
  EXPECT_EQ(home.preferred_rows(), "preferred_extension_MediaType::Video=\"signed-ext\"\n");
  // Removes the installed record and its preference, so the imports below do not run into a name
  // conflict.
  ASSERT_EQ(home.query(home.stores_database, "DELETE FROM extensions; DELETE FROM user_settings WHERE key LIKE "
                                             "'preferred_extension_%';"),
            "");

  // A signature of other code fails whatever is accepted.
  answer = import(manifest("bad.json", inline_code(code + "\n", signature), signer()), all);
  EXPECT_EQ(answer, json({{"status", "invalid_signature"}}));
  expect_report("ext-import-extension-signature-invalid", {"source_type", "has_source", "has_publisher_id"});

  // A trusted entry for this very code that names another extension.
  publish_registry("{trustedPublishers: [], trustedExtensions: [{entryId: 'e', publisher: {id: 'acme', name: 'A', "
                   "url: 'u', publicKey: '" + key + "'}, extension: {name: 'other', codeSignature: '" + signature +
                   "'}}]}");
  const std::string signed_inline = manifest("signed.json", inline_code(code, signature), signer());
  answer = import(signed_inline);
  EXPECT_EQ(answer, json({{"status", "registry_trust_failed"}}));
  expect_report("ext-import-extension-registry-name-mismatch",
                {"source_type", "has_source", "has_publisher_id", "has_extension_name"});

  // Not in the registry at all.
  publish_registry("{trustedPublishers: [], trustedExtensions: []}");
  // The status is the same as for the name mismatch, and only the id of the report tells the two
  // causes apart.
  EXPECT_EQ(import(signed_inline), json({{"status", "registry_trust_failed"}}));
  expect_report("ext-import-extension-signature-validation-failed", {"source_type", "has_source", "has_publisher_id"});

  // A predefined extension's name cannot be taken.
  home.put(record("signed-ext", Kind::EmbeddedPredefined, MediaType::Video));
  answer = import(signed_inline, all);
  EXPECT_EQ(answer, json({{"status", "reserved_conflict"}, {"conflict_key", "name"}}));
  expect_report("ext-import-extension-predefined-conflict",
                {"source_type", "has_source", "has_publisher_id", "has_extension_name", "conflict_key",
                 "has_conflicting_extension_name"});
  ASSERT_EQ(home.query(home.stores_database, "DELETE FROM extensions;"), "");

  // A store that refuses the record leaves no link behind.
  ASSERT_EQ(home.query(home.stores_database, "CREATE TRIGGER refuse BEFORE INSERT ON extensions "
                                             "BEGIN SELECT RAISE(ABORT, 'injected'); END;"),
            "");
  // Untrusted by the registry: its commands are shown before an accepted import reaches the store.
  ASSERT_EQ(import(signed_inline, json::array({"validation_failure"})).at("status"), "command_warning");
  answer = import(signed_inline, all);
  EXPECT_EQ(answer.at("status"), "failure") << answer.dump();
  EXPECT_EQ(home.keys_of("extensions"), "");
  EXPECT_EQ(home.rows("extensions_publishers"), "");
  EXPECT_EQ(home.preferred_rows(), "");
  program.stop();
}

// Modules that the trial run refuses or warns about, each imported unverified.
TEST_F(ImportE2e, TheTrialRunRefusesOrWarnsAboutWhatAJobWouldTripOver) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  if (HasFatalFailure()) return;
  const std::string ok_tool = "{ " + Module::tool("tool", "exit 0") + " }";
  struct Case {
    std::string what;
    Module module;
    json expected;
  };
  std::vector<Case> cases;
  // The answers are compared as whole objects, so details must equal this text exactly and no
  // further key may appear.
  const auto refused = [](const std::string& details) {
    return json{{"status", "validation_error"}, {"details", details}};
  };
  Module m;
  m.executables = ok_tool;
  {
    // Each case starts from a copy of the working module and changes one part, so the expected
    // answer can only come from that part.
    Module c = m;
    c.url = "\"http://example.com\"";
    cases.push_back({"http metadata url", c, refused("validate-metadata")});
    // push_back() stored a copy, so changing c now leaves the previous case as it was. The value
    // is a JavaScript string of three blanks, not an empty C++ string, so the url is still
    // written.
    c.url = "\"   \"";
    cases.push_back({"blank metadata url", c, refused("validate-metadata")});
  }
  {
    Module c = m;
    // The stage asks for x while the module declares only "tool".
    c.stages = R"([{ id: "run", executableId: "x" }])";
    cases.push_back({"undeclared executable", c, refused("executable-not-found-error x")});
  }
  {
    Module c = m;
    c.files = "{}";
    cases.push_back({"stages without files", c, refused("validate-stages")});
  }
  {
    Module c = m;
    c.on_new_line = R"(throw new Error("no lines");)";
    cases.push_back({"throwing onNewLine", c, refused("validate-on-new-line")});
  }
  {
    Module c = m;
    // The failing checks are declared as b and then a, yet the expected details give the exit code
    // 2 of a before the 1 of b. The passing "tool" between them is not mentioned.
    c.executables = "{ " + Module::tool("b", "exit 1") + ", " + Module::tool("tool", "exit 0") + ", " +
                    Module::tool("a", "exit 2", 0) + " }";
    // A validation warning repeats only the stage command in its examples; the failed checks
    // appear in details.
    cases.push_back({"two failing health checks", c,
                     json{{"status", "validation_warning"},
                          {"details", "Healthcheck failed for '/bin/sh': Wrong exit code 2, expected 0, "
                                      "Healthcheck failed for '/bin/sh': Wrong exit code 1, expected 0"},
                          {"examples", json::array({{{"executable", "/bin/sh"},
                                                     {"args", {"input.mp4", "-x", "y", "file_3.webp", "z", "file_5"}}}})},
                          {"show_disclaimer", true}}});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string source = manifest("case" + std::to_string(i) + ".json", inline_code(c.module.text()));
    // Its commands are shown first: only code whose commands were seen runs its health checks.
    (void)import(source, kUnverified);
    const json answer = import(source, kUnverifiedAccepted);
    EXPECT_EQ(answer, c.expected) << c.what;
  }
  // Several cases sent this report, and the last of them, the throwing onNewLine, is the one
  // examined.
  expect_report("ext-import-extension-validation-error",
                {"source_type", "has_source", "has_publisher_id", "has_extension_name", "has_details"});
  expect_report("ext-import-extension-validation-warning",
                {"source_type", "has_source", "has_publisher_id", "has_extension_name", "has_details"});
  // Neither the refused modules nor the one that was only warned about may reach the store.
  EXPECT_EQ(home.keys_of("extensions"), "");

  // An "error" answer of onNewLine passes; a GIF module is tried on "input.gif".
  Module gif = m;
  gif.media = "gif";
  // Returning an error object is a valid answer, unlike the thrown exception in the case above, so
  // the trial run goes on to the command warning.
  gif.on_new_line = R"(return { type: "error", error: "bad line" };)";
  const json answer = import(manifest("gif.json", inline_code(gif.text())), kUnverified);
  ASSERT_EQ(answer.at("status"), "command_warning") << answer.dump();
  EXPECT_EQ(answer.at("examples").at(0).at("args").at(0), "input.gif") << answer.dump();
  program.stop();
}

TEST_F(ImportE2e, AModuleThatNeverEndsLoadingFailsAtTheDeadline) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  // Shortens the limit for running the module's JavaScript to 1.5 seconds, so that the test ends
  // quickly.
  start({{"QUENLO_TEST_IMPORT_JS_DEADLINE_MS", "1500"}});
  if (HasFatalFailure()) return;
  Module looping;
  looping.executables = "{ " + Module::tool("tool", "exit 0") + " }";
  // The loop sits at the top level, so loading never finishes and the module's methods are never
  // reached.
  looping.top = "while (true) {}";
  const json answer = import(manifest("loop.json", inline_code(looping.text())), kUnverifiedAccepted);
  EXPECT_EQ(answer.at("status"), "failure") << answer.dump();
  EXPECT_TRUE(answer.at("details").get<std::string>().starts_with("cli-extensions-init-error imported_extension"))
      << answer.dump();
  // The program still answers.
  auto list = program.call("feature_ext_get_extensions_list");
  EXPECT_TRUE(list.ok) << list.text;
  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
