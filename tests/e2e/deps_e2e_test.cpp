// The dependency screen's commands through the real program: the list as
// the served manifest orders it, and the licences text that validation
// stored, with its warning once the executable on disk changed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/content_host.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"
#include "security/digest.hpp"
#include "utils/strings.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Its archive is not served: the start's download stage fails at once.
std::string dependency(const std::string& host, const std::string& name, const std::string& description) {
  return R"({"name":")" + name + R"(","description":")" + description + R"(","download_url":")" + host + name +
         R"(.zip","download_fallback_url":")" + host + name +
         R"(.zip","download_sha256":"ab12","archive_path":"bin/)" + name +
         R"(","healthcheck":{"args":[],"exit_code":0,"combined_output_regex":null}})";
}

// A manifest that lets the start's bootstrap end, with `deps` as its
// dependencies section.
std::string manifest(const std::string& deps) {
  const std::string options =
      R"({"video":{"sections":[]},"image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})";
  // `deps` goes in as raw JSON text, so a caller can pass a section for another platform and leave
  // the rest of the manifest valid.
  return features::remote_config_manifest::test::document(
      {{"predefined_presets", R"({"video":{},"image":{},"gif":{},"pdf":{}})"},
       {"presets_options", options},
       {"dependencies_sideloaded", deps}});
}

// SQL text literal.
std::string sql_text(const std::string& text) {
  // A single quote is doubled, as SQL wants it inside a literal: it's becomes 'it''s'. Other
  // characters, line breaks among them, pass unchanged.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Puts executables and metadata records straight into the home on disk, so a test reaches the
// state that a download or a validation leaves behind without running either one.
struct DepsHome : ContentHome {
  // For "alpha" this is data/dependencies_executable/alpha/bin/alpha; the tail matches the
  // "bin/alpha" that dependency() gives as archive_path.
  fs::path executable(const std::string& name) const { return data / "dependencies_executable" / name / "bin" / name; }

  // A second call for the same name replaces the content, which is how the test makes the
  // executable differ from its stored digest.
  void install(const std::string& name, const std::string& script) const {
    fs::create_directories(executable(name).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the whole script is on
    // disk before chmod and before a later sha() reads it.
    std::ofstream(executable(name), std::ios::binary | std::ios::trunc) << script;
    ::chmod(executable(name).c_str(), 0755);
  }
  // Digest of what is on disk at the time of the call. Call it after install(); a digest taken
  // earlier would describe the previous content.
  std::string sha(const std::string& name) const {
    std::ifstream in(executable(name), std::ios::binary);
    return security::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  void put_record(const std::string& name, const std::string& record) const {
    // Replaces an earlier record under the same key. Both values go through sql_text, because a
    // licences text inside the record may hold single quotes. An INSERT returns no rows, hence the
    // empty output expected below.
    const std::string out = query(stores_database, "INSERT OR REPLACE INTO dependencies_metadata (key, value) VALUES (" +
                                                       sql_text(name) + ", " + sql_text(record) + ");");
    EXPECT_EQ(out, "");
  }
  // Starts the program and waits for its bootstrap to end: past the
  // critical stage, in the download of archives that are not served.
  void start_and_bootstrap(Running& program) const {
    // The assertions here return from this helper alone, so a caller must check HasFatalFailure()
    // before it goes on to use the program.
    program.launch(start_with_config(), socket);
    ASSERT_TRUE(program.client);
    json last;
    // Two ends are passed, but the last assertion accepts just DEPS_DOWNLOADING_ERROR. A
    // critical-stage error as the end means the manifest or the extensions were not taken in, and
    // the commands under test would then have nothing to work on.
    const auto round = initialise_until(*program.client, {"DEPS_DOWNLOADING_ERROR", "VALIDATION_CRITICAL_ERROR"}, last);
    ASSERT_FALSE(round.empty()) << last.dump() << program.stderr_text();
    ASSERT_EQ(round.back(), "DEPS_DOWNLOADING_ERROR") << last.dump() << program.stderr_text();
  }
};

TEST(DepsE2e, TheListAndTheLicencesTextFollowTheManifestAndTheStoredRecords) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  DepsHome home;
  auto served = home.serve();
  ASSERT_TRUE(served) << served.error().render();
  const std::string host = home.nginx->url("/missing/");
  // "zeta" stands before "alpha" and comes twice with different descriptions, so a list that were
  // sorted or stripped of duplicates would not match the expectation below.
  const std::string deps = R"({"linux-x64":{"executables":[)" + dependency(host, "zeta", "Last letter") + "," +
                           dependency(host, "alpha", "First letter") + "," + dependency(host, "zeta", "Again") + "]}}";
  auto published = home.publish_manifest(manifest(deps), 1);
  ASSERT_TRUE(published) << published.error().render();
  auto modules = home.publish_extensions(QUENLO_PREDEFINED_FIXTURES, 1);
  ASSERT_TRUE(modules) << modules.error().render();

  Running program;
  home.start_and_bootstrap(program);
  if (HasFatalFailure()) return;

  auto list = program.call("feature_deps_get_dependencies");
  ASSERT_TRUE(list.ok) << list.text;
  // The raw text is compared, which fixes the order of the entries and of their keys, and shows
  // that URLs, digests and health checks stay out of the answer.
  EXPECT_EQ(list.text, R"([{"name":"zeta","description":"Last letter"},{"name":"alpha","description":"First letter"},)"
                       R"({"name":"zeta","description":"Again"}])");

  // alpha validated: its record holds the text read for this executable.
  home.install("alpha", "#!/bin/sh\necho alpha\n");
  // The blank line, the leading spaces and the quotes are there to show that the text comes back
  // exactly as stored, neither trimmed nor reformatted.
  const std::string text = "# Alpha\n\n  MIT \"quoted\"\n";
  // Written while the program runs, so the command has to see a record added after its start. The
  // licences digest is stored in upper case and the other two as sha() returns them; the next
  // answer must still carry no warning, so letter case may not count as a mismatch.
  home.put_record("alpha", R"({"schema_version":1,"download_url":"https://a.test/alpha.zip","download_sha256":"ab12",)"
                           R"("app_managed_executable_sha256":")" + home.sha("alpha") +
                               R"(","last_successful_healthcheck_sha256":")" + home.sha("alpha") +
                               R"(","licences_markdown":)" + json(text).dump() + R"(,"licences_executable_sha256":")" +
                               utils::ascii_upper(home.sha("alpha")) + R"("})");
  auto licences = program.call("feature_deps_get_dependency_licences_markdown", {{"dependencyName", "alpha"}});
  ASSERT_TRUE(licences.ok) << licences.text;
  EXPECT_EQ(licences.text, R"({"title":"alpha","markdown":)" + json(text).dump() + R"(,"checksumMismatchWarning":false})");

  // The file changes and the record stays, so the digest of the executable no longer equals
  // licences_executable_sha256. The stored text is still returned; the mismatch sets the warning
  // and is not an error.
  home.install("alpha", "#!/bin/sh\necho replaced\n");
  licences = program.call("feature_deps_get_dependency_licences_markdown", {{"dependencyName", "alpha"}});
  ASSERT_TRUE(licences.ok) << licences.text;
  EXPECT_EQ(licences.value.at("markdown"), text);
  EXPECT_EQ(licences.value.at("checksumMismatchWarning"), true);

  // zeta downloaded, never validated: its record has no text.
  home.install("zeta", "#!/bin/sh\necho zeta\n");
  // The record has the download fields and the executable's digest but no licences_markdown, which
  // must give an error and not an empty text.
  home.put_record("zeta", R"({"schema_version":1,"download_url":"https://a.test/zeta.zip","download_sha256":"ab12",)"
                          R"("app_managed_executable_sha256":")" + home.sha("zeta") + R"("})");
  struct Case {
    std::string name;
    std::string error;
  };
  // "zeta" is in the manifest but has no stored text; "omega" is not in the manifest at all. The
  // two must fail with different errors, each naming the dependency.
  for (const Case& c : {Case{"zeta", "deps-provider-licences-markdown-missing name=zeta"},
                        Case{"omega", "deps-provider-licences-dependency-not-found name=omega"}}) {
    auto failed = program.call("feature_deps_get_dependency_licences_markdown", {{"dependencyName", c.name}});
    EXPECT_FALSE(failed.ok) << failed.text;
    EXPECT_EQ(failed.error(), c.error);
  }
  // The next program is launched on the same home and socket, so this one has to be gone first.
  program.stop();

  // A manifest without this platform's entry: the list fails with its cause.
  published = home.publish_manifest(manifest(R"({"macos-x64":{"executables":[]}})"), 2);
  ASSERT_TRUE(published) << published.error().render();
  Running again;
  // The helper again demands DEPS_DOWNLOADING_ERROR: a manifest without a linux-x64 section passes
  // the critical stage and fails later, in the dependency stages.
  home.start_and_bootstrap(again);
  if (HasFatalFailure()) return;
  list = again.call("feature_deps_get_dependencies");
  EXPECT_FALSE(list.ok) << list.text;
  // The outer line says which step failed, and the cause below it names the platform that was
  // looked up.
  EXPECT_EQ(list.error(),
            "deps-storage-get-config\n\nCaused by:\n    remote-config-manifest-deps-config-missing platform=linux-x64");
  again.stop();
}

}  // namespace
}  // namespace quenlo::e2e
