// The dependency stages of the real program's start, and the reinstall
// command through the socket: nginx serves a signed manifest naming Debian's
// ffmpeg in an archive made here, a loopback server records analytics.
#include <gtest/gtest.h>

#include "e2e/analytics_bodies.hpp"
#include "e2e/content_host.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"
#include "security/digest.hpp"
#include "service/archiver/support/zip_writer.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `sha256` is the digest of the executable inside the archive, not of the zip. The archive_path
// must equal the entry name that publish() writes. The health check passes when "-version" exits
// with 0 and its output matches the pattern.
std::string ffmpeg_entry(const std::string& url, const std::string& fallback, const std::string& sha256) {
  return R"({"name":"ffmpeg","description":"Media tool","download_url":")" + url +
         R"(","download_fallback_url":")" + fallback + R"(","download_sha256":")" + sha256 +
         R"(","archive_path":"bin/ffmpeg","healthcheck":{"args":["-version"],"exit_code":0,)"
         R"("combined_output_regex":"ffmpeg version"}})";
}

// Takes the entries without their brackets, joined by commas if there are several, and puts them
// under linux-x64.
std::string manifest(const std::string& executables) {
  const std::string options =
      R"({"video":{"sections":[]},"image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})";
  return features::remote_config_manifest::test::document(
      {{"predefined_presets", R"({"video":{},"image":{},"gif":{},"pdf":{}})"},
       {"presets_options", options},
       {"dependencies_sideloaded", R"({"linux-x64":{"executables":[)" + executables + "]}}"}});
}

// Counts hits in the bodies received so far, and several in one body count separately. The search
// moves on by one character, so overlapping hits count too: "aa" is found twice in "aaa". Wait for
// the body first, or a late one is missed.
std::size_t occurrences(const test_support::ScriptedServer& server, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& body : bodies(server))
    for (auto at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) ++n;
  return n;
}

// A content home that also owns the analytics server and the bytes of the ffmpeg it serves. One
// copy of those bytes feeds both the archive and the manifest's digest, so the two cannot
// disagree.
struct StagesHome : ContentHome {
  test_support::ScriptedServer analytics{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  // The machine's own ffmpeg must be installed at this path, since the program runs the health
  // check on the copy it unpacks.
  std::string ffmpeg = test_support::read_file("/usr/bin/ffmpeg");

  // Serves ffmpeg with its licences text as "ffmpeg.zip" and a manifest naming `url`.
  void publish(const std::string& url) {
    // Has to come first: the manifest below needs nginx->url(), and the analytics address given
    // here is what leads the program's events to the loopback server.
    auto served = serve(analytics.url("/i/v0/e/"));
    ASSERT_TRUE(served) << served.error().render();
    test_support::ZipEntry executable("bin/ffmpeg", ffmpeg);
    // The upper 16 bits of a zip entry's external attributes hold the Unix mode: 0100000 marks a
    // regular file and 0755 makes it executable, so the value is 0x81ED0000.
    executable.external_attributes = 0100755u << 16;
    test_support::write_file(files / "ffmpeg.zip",
                             test_support::make_zip({executable, test_support::ZipEntry("LICENSES-ALL.md", "# FFmpeg\n")}));
    // The archive is written as "ffmpeg.zip" whatever `url` says, so "/gone.zip" gives a valid
    // manifest whose download is not there. The fallback points at a file this home does not
    // create, so a successful download must have come from `url`.
    auto published = publish_manifest(
        manifest(ffmpeg_entry(nginx->url(url), nginx->url("/missing.zip"), security::sha256_hex(ffmpeg))), 1);
    ASSERT_TRUE(published) << published.error().render();
    auto modules = publish_extensions(QUENLO_PREDEFINED_FIXTURES, 1);
    ASSERT_TRUE(modules) << modules.error().render();
  }

  // The statuses of the run that ends in one of `ends` (a run that could not
  // fetch the manifest yet is started again).
  static std::vector<json> run_until(test_support::IpcClient& client, const std::vector<std::string>& ends) {
    // The deadline is checked between runs; within a run, wait_event decides how long to wait for
    // a status.
    const auto deadline = std::chrono::steady_clock::now() + test_support::default_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = client.call("feature_bootstrap_initialise");
      // An ASSERT macro cannot be used in a function that returns a value, so a refused call is
      // recorded as a failure and the loop goes on to wait.
      EXPECT_TRUE(answer && answer->ok);
      // Fresh for each run, so the statuses of an abandoned run do not mix with those of the one
      // returned.
      std::vector<json> seen;
      while (true) {
        auto status = client.wait_event("bootstrapper-statuses");
        // When no further status comes, the caller gets what was seen, possibly nothing, and its
        // last entry need not be one of `ends`.
        if (!status) return seen;
        seen.push_back(*status);
        const std::string type = status->at("type");
        // Checked before `ends`, so this type starts a new run even if a caller lists it as an
        // end.
        if (type == "VALIDATION_CRITICAL_ERROR") break;
        if (std::find(ends.begin(), ends.end(), type) != ends.end()) return seen;
      }
    }
    // Empty means that time ran out before a run got past the critical stage; callers assert on
    // that.
    return {};
  }
};

// Folds neighbouring repeats, since a stage may report progress many times: VALIDATION,
// DOWNLOADING, DOWNLOADING, VALIDATION gives three entries. A stage that comes back later is kept,
// which lets the tests see validation before and after the download.
std::vector<std::string> types_of(const std::vector<json>& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses)
    if (out.empty() || out.back() != s.at("type")) out.push_back(s.at("type"));
  return out;
}

TEST(DepsStagesE2e, AFirstStartDownloadsWhatIsMissingAndTheNextTrustsTheCachedResult) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  StagesHome home;
  home.publish("/ffmpeg.zip");
  if (::testing::Test::HasFatalFailure()) return;

  Running program;
  program.launch(home.start_with_config(), home.socket);
  ASSERT_TRUE(program.client);
  // The error types are listed as ends too, so a failed start returns at once and its statuses
  // show in the failure message below.
  const auto run = StagesHome::run_until(*program.client, {"SUCCESS", "DEPS_DOWNLOADING_ERROR", "DEPS_VALIDATION_ERROR"});
  ASSERT_FALSE(run.empty()) << program.stderr_text();
  EXPECT_EQ(types_of(run), (std::vector<std::string>{"VALIDATION_CRITICAL", "DEPS_VALIDATION", "DEPS_DOWNLOADING",
                                                     "DEPS_VALIDATION", "SUCCESS"}))
      << json(run).dump();
  const json* before = nullptr;
  const json* downloaded = nullptr;
  const json* after = nullptr;
  for (const auto& s : run) {
    // Until a download status is seen, each validation status overwrites `before`; later ones
    // overwrite `after`. All three pointers thus end on the last status of their phase, the one
    // with the final map. They point into `run`, which must stay unchanged.
    if (s.at("type") == "DEPS_VALIDATION" && !downloaded) before = &s;
    if (s.at("type") == "DEPS_DOWNLOADING") downloaded = &s;
    if (s.at("type") == "DEPS_VALIDATION" && downloaded) after = &s;
  }
  ASSERT_TRUE(before && downloaded && after);
  // Nothing is installed in a fresh home, so the first validation has to fail for ffmpeg, and that
  // is what leads to the download.
  EXPECT_EQ(before->at("statuses").at("ffmpeg").at("type"), "ERROR");
  EXPECT_EQ(before->at("isAfterDownloading"), false);
  EXPECT_EQ(downloaded->at("statuses"), json({{"ffmpeg", {{"type", "SUCCESS"}}}}));
  EXPECT_EQ(after->at("isAfterDownloading"), true);
  // This stored flag is what the second program, started on the same home below, relies on to skip
  // the dependency stages.
  EXPECT_EQ(home.query(home.stores_database, "SELECT value FROM bootstrapper WHERE key = 'KEY_VALIDATION_RESULT_CACHED';"),
            "true\n");
  EXPECT_TRUE(wait_for_body(home.analytics, "bootstrap.success")) << program.stderr_text();
  EXPECT_TRUE(wait_for_body(home.analytics, "dependencies.download.success"));
  EXPECT_TRUE(wait_for_body(home.analytics, "dependencies.validation.success"));
  // Two validation stages ran but the first one failed, so success is reported once. The count
  // comes after the wait above, when the body has arrived.
  EXPECT_EQ(occurrences(home.analytics, "dependencies.validation.success"), 1u);

  // Two reinstalls at once: one runs, the other is refused and emits nothing.
  ASSERT_TRUE(program.client->send_bytes(
      R"({"id":901,"window":"main","cmd":"feature_deps_reinstall_dependencies","args":{"operationId":"a"}})"
      "\n"
      R"({"id":902,"window":"main","cmd":"feature_deps_reinstall_dependencies","args":{"operationId":"b"}})"
      "\n"));
  // The two answers may come in either order, and either request may win, so they are told apart
  // by id and not by position.
  std::vector<json> answers;
  for (int i = 0; i < 2; ++i) {
    auto answer = program.client->next_answer();
    ASSERT_TRUE(answer) << answer.error().render();
    answers.push_back(*answer);
  }
  std::string accepted;
  int refused = 0;
  for (const auto& a : answers) {
    if (a.contains("ok")) {
      EXPECT_EQ(a.at("ok"), true);
      // Maps the accepted request back to its operationId: 901 was sent with "a", 902 with "b".
      accepted = a.at("id") == 901 ? "a" : "b";
    } else if (a.value("err", "") == "deps-reinstall-already-in-progress") {
      ++refused;
    }
  }
  ASSERT_EQ(refused, 1) << json(answers).dump();
  ASSERT_FALSE(accepted.empty());
  std::vector<json> events;
  while (true) {
    auto event = program.client->wait_event("dependencies-reinstall-status");
    ASSERT_TRUE(event) << event.error().render();
    // An event carrying the refused request's id would fail here, which is how the test shows that
    // the refused reinstall emits nothing.
    EXPECT_EQ(event->at("operationId"), accepted);
    events.push_back(*event);
    if (event->at("type") == "SUCCESS" || event->at("type") == "ERROR") break;
  }
  // ffmpeg is already installed and valid at this point, yet DOWNLOADING is expected: a reinstall
  // fetches the archive again whatever the first validation finds.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"STARTED", "VALIDATION", "DOWNLOADING", "VALIDATION", "SUCCESS"}))
      << json(events).dump();
  // Index 1 is the status after STARTED, and size - 2 is the one just before SUCCESS, so these are
  // the first and the last validation status.
  EXPECT_EQ(events[1].at("isAfterDownloading"), false);
  EXPECT_EQ(events[events.size() - 2].at("isAfterDownloading"), true);
  // The forced download's final map comes last among the downloads.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    // A DOWNLOADING followed directly by VALIDATION is the last of its phase; earlier ones may
    // still show progress and are not checked.
    if (events[i].at("type") == "DOWNLOADING" && events[i + 1].at("type") == "VALIDATION") {
      EXPECT_EQ(events[i].at("statuses"), json({{"ffmpeg", {{"type", "SUCCESS"}}}}));
    }
  }
  // The flag is free again: another reinstall is accepted.
  auto again = program.call("feature_deps_reinstall_dependencies", {{"operationId", "c"}, {"dependencyName", "ffmpeg"}});
  // This checks that the command is accepted, here for one named dependency; its events are not
  // awaited before the stop.
  EXPECT_TRUE(again.ok) << again.text << program.stderr_text();
  program.stop();

  // The cached result: SUCCESS right after the critical stage, no dependency status.
  Running second;
  // Same home, so the cached validation result and the installed ffmpeg carry over.
  second.launch(home.start_with_config(), home.socket);
  ASSERT_TRUE(second.client);
  const auto next = StagesHome::run_until(*second.client, {"SUCCESS"});
  ASSERT_FALSE(next.empty()) << second.stderr_text();
  // Both dependency stages are missing from this list, which shows that the cached result was used
  // before SUCCESS was sent.
  EXPECT_EQ(types_of(next), (std::vector<std::string>{"VALIDATION_CRITICAL", "SUCCESS"}));
  // The quiet stages end with SUCCESS again, nothing in between.
  auto end = second.client->wait_event("bootstrapper-statuses");
  // The next status after the first SUCCESS must be the second one; a validation or download
  // status sent by the quiet stages would be read here instead and fail the check.
  ASSERT_TRUE(end) << end.error().render();
  EXPECT_EQ(end->at("type"), "SUCCESS") << end->dump();
  second.stop();
}

TEST(DepsStagesE2e, AnArchiveThatIsNotThereEndsTheStartInTheDownloadStage) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  StagesHome home;
  // The served archive is "ffmpeg.zip", so neither this address nor the fallback leads to a file.
  home.publish("/gone.zip");
  if (::testing::Test::HasFatalFailure()) return;
  Running program;
  program.launch(home.start_with_config(), home.socket);
  ASSERT_TRUE(program.client);
  // SUCCESS is listed so that a start that wrongly succeeds ends the wait and fails the check
  // below with its last status.
  const auto run = StagesHome::run_until(*program.client, {"DEPS_DOWNLOADING_ERROR", "SUCCESS"});
  ASSERT_FALSE(run.empty()) << program.stderr_text();
  EXPECT_EQ(run.back().at("type"), "DEPS_DOWNLOADING_ERROR") << run.back().dump();
  // The analytics must name the stage that failed, in addition to the general error event checked
  // next.
  EXPECT_TRUE(wait_for_body(home.analytics, R"("stage":"deps_download")")) << program.stderr_text();
  EXPECT_TRUE(wait_for_body(home.analytics, "bootstrap.error"));
  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
