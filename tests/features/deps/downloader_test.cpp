// The downloader against local servers: nginx for archives that arrive, a
// scripted server for ones that fail or must be counted; the archives are
// made here, the records read back with the sqlcipher tool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <limits>

#include "features/analytics/analytics_support.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "features/deps/commands.hpp"
#include "features/deps/downloader.hpp"
#include "features/deps/validation_support.hpp"
#include "service/archiver/support/zip_writer.hpp"
#include "service/http/support/servers.hpp"
#include "support/failure.hpp"

namespace quenlo::features::deps::test {
namespace {

using downloader::Downloader;
using downloader::DownloaderStatus;
using downloader::DownloaderStatuses;

// Prints a version and exits with 0, which lets it pass the healthcheck. The same text is the
// executable's expected content and the source of its expected checksum.
const std::string kScript = "#!/bin/sh\necho tool 1.0\n";

std::string archive_of(const std::string& script) {
  test_support::ZipEntry executable("bin/tool", script);
  // Zip keeps the Unix mode in the upper 16 bits of this field: 0100755 is a regular file that its
  // owner may write and everyone may read and run. The second entry makes the archive hold more
  // than the executable.
  executable.external_attributes = 0100755u << 16;
  return test_support::make_zip({executable, test_support::ZipEntry("LICENSES-ALL.md", "# Licences\n")});
}

// The length comes from the body, and the connection closes after one answer, so each further
// attempt arrives as a new request the scripted server can count.
std::string http_response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Gathers snapshots until the channel is closed and emptied, so it ends when the last sender is
// gone. It has to run beside the download, because a full channel would otherwise hold the sender
// up.
runtime::Task<std::vector<DownloaderStatuses>> collect(runtime::Receiver<DownloaderStatuses> receiver) {
  std::vector<DownloaderStatuses> out;
  while (true) {
    std::optional<DownloaderStatuses> snapshot = co_await receiver.recv();
    if (!snapshot) break;
    out.push_back(std::move(*snapshot));
  }
  co_return out;
}

// Each test publishes an archive or scripts a server, describes it as a dependency, and then
// either forces the download directly or goes through the reinstall command or the bootstrap. The
// store, the database and the app come from the base fixture; the local server and the events
// heard are added here.
class DownloaderTest : public DepsFixture {
 protected:
  void SetUp() override {
    DepsFixture::SetUp();
    // The directory must exist before the server starts with it as its root.
    std::filesystem::create_directories(files);
    auto started = test_support::Nginx::start({.root = files, .server = {}, .tls_cert = {}, .tls_key = {}});
    ASSERT_TRUE(started) << started.error().render();
    nginx = std::move(*started);
  }

  // A dependency fetched from `url` (and `fallback`), checked against `sha256`.
  ExecutableDependency served(const std::string& url, const std::string& fallback, const std::string& sha256) {
    // Starts from the common tool and replaces just the three download fields, so the name and the
    // place of the executable match what the other helpers expect.
    ExecutableDependency d = tool();
    d.download_url = url;
    d.download_fallback_url = fallback;
    d.download_sha256 = sha256;
    return d;
  }
  // Writes the file below the server's root and returns its address. Publishing under the same
  // path again replaces the earlier bytes, which the tests with several cases rely on.
  std::string publish(const std::string& path, const std::string& bytes) {
    test_support::write_file(files / path, bytes);
    return nginx->url("/" + path);
  }

  struct Run {
    Result<DownloaderStatuses> result;
    std::vector<DownloaderStatuses> snapshots;
  };
  std::shared_ptr<Provider> shared_provider() {
    // Retries come on top of the first attempt: 3 download retries mean four requests to a
    // location, and 2 unzip retries mean three attempts to unpack. The counts in the tests below
    // depend on these two numbers.
    corvane::config::models::DependenciesConfig config{.directory_path = "dependencies_executable",
                                                       .download_retries = 3,
                                                       .unzip_retries = 2};
    return std::make_shared<Provider>(config, storage::Storage(store),
                                      metadata_storage::MetadataStorage::create(db, "dependencies_metadata").value());
  }
  Run force(std::vector<ExecutableDependency> list) {
    Downloader downloader(app_, shared_provider());
    // Room for one snapshot makes the sender wait for its reader, so the collector is started
    // before the download; otherwise block_on could wait for good.
    auto [sender, receiver] = runtime::channel<DownloaderStatuses>(1);
    auto snapshots = boost::asio::co_spawn(rt_.io(), collect(std::move(receiver)), boost::asio::use_future);
    // The sender is moved in and no copy stays here. The channel can therefore close when the
    // download is over, which is what ends the collector.
    Result<DownloaderStatuses> result = block_on(downloader.force_download_all(std::move(list), {}, std::move(sender)));
    // Waits for the collector after the download has returned, so the snapshots include the last
    // one sent.
    return {std::move(result), snapshots.get()};
  }
  // The reinstall events heard so far, in order.
  std::vector<nlohmann::json> reinstall_events() {
    // The flush comes before the lock because the listener takes the same mutex; flushing while
    // holding it could leave both waiting for each other.
    app_.flush_listeners();
    std::lock_guard lock(heard_mutex);
    return heard;
  }
  // Has to be called before the action under test, since events sent earlier are not kept. The
  // listener writes into this fixture's list.
  void listen_for_reinstall_events() {
    app_.listen(std::string(downloader::kReinstallStatusEvent), [this](const shell::Event& event) {
      std::lock_guard lock(heard_mutex);
      heard.push_back(nlohmann::json::parse(event.text.str()));
    });
  }
  std::mutex heard_mutex;
  std::vector<nlohmann::json> heard;

  // Where the archive lies between download and unpacking. Tests use it to see that nothing is
  // left there, after success and after failure.
  std::filesystem::path archive_path() { return dir.path() / "data/com.quenlo/dependencies_executable/tool.download.zip"; }

  // The temporary directory belongs to the base class, so it is already built when this
  // initialiser runs.
  std::filesystem::path files = dir.path() / "served";
  std::unique_ptr<test_support::Nginx> nginx;
};

TEST_F(DownloaderTest, AFailingPrimaryIsTriedFourTimesThenTheFallbackServesAndTheRecordNamesThePrimary) {
  test_support::ScriptedServer primary(http_response("500 Internal Server Error", ""));
  const std::string archive = archive_of(kScript);
  // The checksum is that of the script inside the archive, not of the archive: the check happens
  // after unpacking.
  const auto d = served(primary.url("/tool.zip"), publish("tool.zip", archive), security::sha256_hex(kScript));
  Run run = force({d});
  ASSERT_TRUE(run.result) << run.result.error().render();
  // One attempt and three retries, before the fallback is asked. The switch itself is reported
  // once and not per attempt.
  EXPECT_EQ(primary.requests().size(), 4u);
  EXPECT_EQ(analytics::test::errors_of(tracked_so_far(), "deps-downloader-primary-download-failed-fallback").size(), 1u);
  const auto record = nlohmann::json::parse(stored_text("tool"));
  EXPECT_EQ(record.size(), 4u) << record.dump();
  // The record keeps the primary address even though the bytes came from the fallback, so a later
  // comparison with the dependency's own download_url still matches.
  EXPECT_EQ(record.at("download_url"), d.download_url);
  EXPECT_EQ(record.at("app_managed_executable_sha256"), security::sha256_hex(kScript));
  EXPECT_EQ(read_bytes(executable_of(d)), kScript);
  EXPECT_FALSE(std::filesystem::exists(archive_path()));
  ASSERT_FALSE(run.snapshots.empty());
  EXPECT_EQ(run.snapshots.front().at("tool").type, DownloaderStatus::Type::Queued);
}

TEST_F(DownloaderTest, BothLocationsFailingGivesTheDownloadErrorOverTheFallbackError) {
  test_support::ScriptedServer primary(http_response("500 Internal Server Error", ""));
  test_support::ScriptedServer fallback(http_response("503 Service Unavailable", ""));
  const auto d = served(primary.url("/tool.zip"), fallback.url("/tool.zip"), security::sha256_hex(kScript));
  Run run = force({d});
  ASSERT_FALSE(run.result);
  const auto chain = run.result.error().chain();
  // The outermost message names both addresses, and the next one carries the primary's error as
  // text. The fallback's own error follows as the cause, hence at least three links.
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "deps-downloader-download name=tool url=" + d.download_url + " fallback_url=" + d.download_fallback_url);
  EXPECT_TRUE(chain[1].starts_with("deps-downloader-fallback-download-failed name=tool primary_error="
                                   "deps-downloader-download-attempt name=tool url=" + d.download_url))
      << chain[1];
  // The fallback gets its own full set of attempts, not what the primary left over.
  EXPECT_EQ(fallback.requests().size(), 4u);
  const DownloaderStatus last = run.snapshots.back().at("tool");
  EXPECT_EQ(last.message, "deps-downloader-force-download-single-error");
  // The last snapshot repeats the outermost error alone, with the dependency's place in the list,
  // and not the whole chain.
  EXPECT_EQ(last.details, "name=tool index=0 error=" + chain[0]);
  EXPECT_EQ(analytics::test::errors_of(tracked_so_far(), "downloader-force-download-single-error").size(), 1u);
  // An empty text means that no record was stored.
  EXPECT_EQ(stored_text("tool"), "");
}

// What the expected checksum may look like: case and surrounding blanks do
// not matter, anything else does.
TEST_F(DownloaderTest, TheExtractedExecutableMustHaveTheExpectedChecksum) {
  const std::string actual = security::sha256_hex(kScript);
  std::string upper = actual;
  // toupper takes values of an unsigned char, so the cast comes before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string expected;
    bool accepted;
  };
  // The first case combines both tolerated differences, upper case and blanks on either side. The
  // order of the cases matters, as the second starts with the executable the first one installed.
  const Case cases[] = {{"  " + upper + "\n", true}, {std::string(64, '0'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto d = served(publish("tool.zip", archive_of(kScript)), nginx->url("/none.zip"), c.expected);
    Run run = force({d});
    EXPECT_EQ(bool(run.result), c.accepted);
    // In the second case this shows more than a missing install: the executable left by the first
    // case is gone too once the new one fails its checksum.
    EXPECT_EQ(std::filesystem::exists(executable_of(d)), c.accepted);
    EXPECT_FALSE(std::filesystem::exists(archive_path()));
    if (c.accepted) {
      // The stored value is trimmed but keeps the case in which it was given.
      EXPECT_EQ(nlohmann::json::parse(stored_text("tool")).at("download_sha256"), upper);
      continue;
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().chain()[0], "deps-downloader-validate-extracted-checksum name=tool");
    // SUCCESS was published after unpacking, the single error after it.
    ASSERT_GE(run.snapshots.size(), 2u);
    EXPECT_EQ(run.snapshots[run.snapshots.size() - 2].at("tool").type, DownloaderStatus::Type::Success);
    EXPECT_EQ(run.snapshots.back().at("tool").message, "deps-downloader-force-download-single-error");
  }
}

// Starts without any record. The test above could not show this, because its accepted case has
// already stored one.
TEST_F(DownloaderTest, AMismatchWritesNoRecord) {
  const auto d = served(publish("tool.zip", archive_of(kScript)), nginx->url("/none.zip"), std::string(64, 'a'));
  Run run = force({d});
  EXPECT_EQ(test_support::failure_message(run.result), "deps-downloader-validate-extracted-checksum name=tool");
  EXPECT_FALSE(std::filesystem::exists(executable_of(d)));
  EXPECT_EQ(stored_text("tool"), "");
}

TEST_F(DownloaderTest, AnArchiveThatNeverUnpacksIsTriedThreeTimes) {
  // The bytes arrive without trouble, so the primary counts as downloaded and the failure belongs
  // to unpacking.
  const auto d = served(publish("tool.zip", "not an archive at all"), nginx->url("/none.zip"), security::sha256_hex(kScript));
  Run run = force({d});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().chain()[0], "deps-downloader-unzip name=tool archive=" + archive_path().string());
  std::size_t unzip_errors = 0;
  // Each failed attempt shows up as one snapshot with this message, so counting them counts
  // attempts: the first and two retries.
  for (const auto& s : run.snapshots)
    if (s.at("tool").message == "archiver-downloader-error") ++unzip_errors;
  EXPECT_EQ(unzip_errors, 3u);
  EXPECT_EQ(run.snapshots.back().at("tool").message, "deps-downloader-force-download-single-error");
  // The useless archive is removed after the last attempt even though nothing could be unpacked.
  EXPECT_FALSE(std::filesystem::exists(archive_path()));
}

TEST_F(DownloaderTest, ANameListedTwiceIsDownloadedOnce) {
  test_support::ScriptedServer host(http_response("200 OK", archive_of(kScript)));
  const auto d = served(host.url("/tool.zip"), host.url("/fallback.zip"), security::sha256_hex(kScript));
  Run run = force({d, d});
  ASSERT_TRUE(run.result) << run.result.error().render();
  // Both addresses lead to the same server, so a single request also shows that the fallback was
  // left alone. The result is keyed by name and thus holds one entry.
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(run.result->size(), 1u);
}

TEST_F(DownloaderTest, AnEmptyListStillMakesTheDirectoryAndPublishesAnEmptySnapshot) {
  Run run = force({});
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(run.result->empty());
  // The one snapshot is what tells a listener that the run took place, as there is no dependency
  // to report on.
  ASSERT_EQ(run.snapshots.size(), 1u);
  EXPECT_TRUE(run.snapshots.front().empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data/com.quenlo/dependencies_executable"));
}

// The bootstrap's dependency stages share the busy flag with the reinstall
// command; a re-check reports its failure without a run's duration.
TEST_F(DownloaderTest, TheStagesRespectTheBusyFlagAndAFailedRecheckIsReportedAsSuch) {
  // Nothing is published under either path, so once the downloader is free, the download stage
  // fails at both addresses.
  put_dependencies({served(nginx->url("/gone.zip"), nginx->url("/gone-too.zip"), security::sha256_hex(kScript))});
  Downloader downloader(app_, shared_provider());
  bootstrap::Bootrstrapper b(
      app_, bootstrap::storage::Storage::create(db, "bootstrapper").value(),
      [](shell::App&) { return bootstrap::delegate_critical::Delegates(); }, downloader);
  // Startup runs and re-checks are tracked apart, and the work goes on after the call that started
  // it, so both have to be over before a status is read.
  const auto idle = [&b] { return !b.run_active() && !b.recheck_active(); };
  const auto wait_idle = [&] {
    // The deadline turns a run that hangs into a failed test.
    const auto deadline = std::chrono::steady_clock::now() + analytics::test::kHangGuard;
    while (!idle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(idle());
  };

  // Plays the part of a reinstall that is under way, so the bootstrap's own claim is refused.
  std::optional<downloader::Claim> held = downloader.claim();
  ASSERT_TRUE(held);
  // Starting succeeds even though the download stage will be refused; the failure is found in the
  // status afterwards.
  ASSERT_TRUE(block_on(b.initialise()));
  wait_idle();
  const auto status = b.current_status();
  ASSERT_TRUE(status && std::holds_alternative<bootstrap::status::DepsDownloadingError>(*status));
  EXPECT_EQ(std::get<bootstrap::status::DepsDownloadingError>(*status).message,
            "deps-downloading-error-no-results downloader-already-in-progress");
  EXPECT_TRUE(downloader.in_progress());  // a refused claim changes nothing
  // Without this the re-check would be refused for the busy flag and would not reach its download.
  held->release();

  // The archive is not there: the re-check fails in its download stage.
  b.request_dependency_recheck();
  wait_idle();
  EXPECT_FALSE(downloader.in_progress());
  // The failed re-check must not leave the dependencies marked as validated, or a later start
  // could trust them.
  EXPECT_FALSE(block_on(b.storage().get_cached_validation_success()).value());
  // A re-check shows no progress, but its failure status reaches the web UI.
  const auto failed = b.current_status();
  ASSERT_TRUE(failed && std::holds_alternative<bootstrap::status::DepsDownloadingError>(*failed));
  EXPECT_TRUE(std::get<bootstrap::status::DepsDownloadingError>(*failed).message.starts_with(
      "deps-downloading-error-no-results deps-downloader-download name=tool"));
  const auto reports = analytics::test::errors_of(tracked_so_far(), "bootstrapper-initialise-error");
  ASSERT_FALSE(reports.empty());
  // The refused run came first and may have reported under the same name, so the re-check's report
  // is the last one.
  const auto& last = reports.back();
  ASSERT_TRUE(last.payload);
  EXPECT_EQ(*last.payload, (nlohmann::json{{"stage", "deps_reconcile_after_manifest_refresh"},
                                           {"substage", "deps_download"},
                                           {"duration_millis", -1}}));
  // The claim is a temporary that ends with this statement, so the check does not keep the flag.
  EXPECT_TRUE(downloader.claim());  // free again
}

// Joins neighbouring events of one type, because the number of progress events depends on how the
// download goes. Two DOWNLOADING and then VALIDATION give two entries, while the validations
// before and after a download stay apart.
std::vector<std::string> types_of(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (out.empty() || out.back() != e.at("type")) out.push_back(e.at("type"));
  return out;
}

// How a reinstall ends, by what the list and the served archive hold; the
// busy flag is free after each.
TEST_F(DownloaderTest, AReinstallEndsInSuccessOrInOneErrorWithTheCause) {
  listen_for_reinstall_events();
  // Its archive and checksum are right, so it gets through the download and fails only when it is
  // run. The output and the exit code 3 come back in the error's details.
  const std::string broken = "#!/bin/sh\necho broken\nexit 3\n";
  struct Case {
    std::string label;
    std::string served_script;  // empty: an empty list
    std::vector<std::string> types;
    std::string error_prefix;
  };
  // The second case offers the same tool with another script and checksum, so it has to be
  // downloaded again over the one just installed. The empty list ends before any validation.
  const Case cases[] = {
      {"installs", kScript, {"STARTED", "VALIDATION", "DOWNLOADING", "VALIDATION", "SUCCESS"}, ""},
      {"healthcheck fails after the download", broken,
       {"STARTED", "VALIDATION", "DOWNLOADING", "VALIDATION", "ERROR"},
       R"(deps-reinstall-validation-failed-after-download results={"tool": Error { message: )"
       R"("deps-provider-validation-executable-healthcheck-failed", details: "code: 3, expected: 0, stdout: 'broken\n')"},
      {"empty list", "", {"STARTED", "ERROR"}, "deps-reinstall-config\n\nCaused by:\n    deps-reinstall-no-dependencies"},
  };
  Downloader downloader(app_, shared_provider());
  // The copy handed to the command shares the busy flag with the original, so in_progress can be
  // asked of the latter.
  auto shared = std::make_shared<Downloader>(downloader);
  int operation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.served_script.empty()) put_dependencies({});
    else put_dependencies({served(publish("tool.zip", archive_of(c.served_script)), nginx->url("/none.zip"),
                                  security::sha256_hex(c.served_script))});
    // The list of events grows over all cases, so the earlier ones are counted here and cut off
    // below.
    const std::size_t before = reinstall_events().size();
    // An id of its own for each case makes a late event from the case before stand out.
    const std::string id = "op-" + std::to_string(++operation);
    // No name means the whole list, which the events show as a null dependencyName.
    Result<bool> answer = block_on(commands::reinstall_dependencies(id, std::nullopt, shared));
    EXPECT_FALSE(downloader.in_progress());
    auto events = reinstall_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(types_of(events), c.types) << nlohmann::json(events).dump();
    for (const auto& e : events) {
      EXPECT_EQ(e.at("operationId"), id);
      EXPECT_TRUE(e.at("dependencyName").is_null());
    }
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(answer) << answer.error().render();
      EXPECT_TRUE(*answer);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().render().starts_with(c.error_prefix)) << answer.error().render();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("message"), "deps-reinstall-error");
    // The event carries the same rendered error as the answer, so a listener and the caller learn
    // the same cause.
    EXPECT_EQ(events.back().at("details"), answer.error().render());
  }
  // Two of the three cases fail, and each is reported once.
  EXPECT_EQ(analytics::test::errors_of(tracked_so_far(), "deps-reinstall-error").size(), 2u);
}

TEST_F(DownloaderTest, ANamedReinstallTouchesOnlyItsOwnDependency) {
  listen_for_reinstall_events();
  ExecutableDependency other = tool("other");
  // Installed by hand and without a served archive, so a reinstall that reached for this one could
  // not go unnoticed.
  install_script(other, "echo other");
  const auto d = served(publish("tool.zip", archive_of(kScript)), nginx->url("/none.zip"), security::sha256_hex(kScript));
  put_dependencies({other, d});
  auto shared = std::make_shared<Downloader>(app_, shared_provider());
  Result<bool> answer = block_on(commands::reinstall_dependencies("op", std::string("tool"), shared));
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(read_bytes(executable_of(other)), "#!/bin/sh\necho other\n");
  EXPECT_EQ(read_bytes(executable_of(d)), kScript);
  for (const auto& e : reinstall_events()) {
    EXPECT_EQ(e.at("dependencyName"), "tool");
    // Some events have no statuses, such as the start and the end, so the member is looked for
    // before it is read.
    if (e.contains("statuses")) {
      EXPECT_FALSE(e.at("statuses").contains("other")) << e.dump();
    }
  }
}

TEST_F(DownloaderTest, AReinstallWhileTheFlagIsHeldIsRefusedAndChangesNothing) {
  listen_for_reinstall_events();
  auto shared = std::make_shared<Downloader>(app_, shared_provider());
  std::optional<downloader::Claim> held = shared->claim();
  ASSERT_TRUE(held);
  Result<bool> answer = block_on(commands::reinstall_dependencies("op", std::nullopt, shared));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().render(), "deps-reinstall-already-in-progress");
  // Not even STARTED is sent, so a refused call cannot disturb what listeners show for the run in
  // progress.
  EXPECT_TRUE(reinstall_events().empty());
  // The refusal leaves the flag with its holder; a claim that failed must not free it.
  EXPECT_TRUE(shared->in_progress());
}

// A change of the dependency list while idle starts a re-check at once; one
// that succeeds shows nothing and leaves the new record.
TEST_F(DownloaderTest, ARecheckAfterAListChangeInstallsQuietly) {
  // The leading blanks are there to show that the record below stores the trimmed checksum.
  const auto d = served(publish("tool.zip", archive_of(kScript)), nginx->url("/none.zip"), "  " + security::sha256_hex(kScript));
  put_dependencies({d});
  Downloader downloader(app_, shared_provider());
  bootstrap::Bootrstrapper b(
      app_, bootstrap::storage::Storage::create(db, "bootstrapper").value(),
      [](shell::App&) { return bootstrap::delegate_critical::Delegates(); }, downloader);
  // Shortens the watcher's pause so that the test does not sit through the usual one.
  b.set_forward_pause(std::chrono::milliseconds(1));
  // This test does not call initialise, so the table the re-check writes its result to is made
  // here.
  ASSERT_TRUE(block_on(b.storage().init_table()));
  // The subscription is made while the arguments are evaluated, before the change is announced
  // below, so the change cannot be missed even if the watcher starts late.
  ASSERT_TRUE(app_.spawn(bootstrap::Bootrstrapper::watch_manifest_changes(b, corvane::config_change::subscribe_channel(mediator))));
  corvane::config_change::notify(mediator, corvane::config_change::ChangeKind::DependenciesChanged);
  const auto deadline = std::chrono::steady_clock::now() + analytics::test::kHangGuard;
  while (!block_on(b.storage().get_cached_validation_success()).value() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Asked again because the loop also ends at the deadline.
  EXPECT_TRUE(block_on(b.storage().get_cached_validation_success()).value());
  EXPECT_FALSE(b.current_status());
  const auto record = nlohmann::json::parse(stored_text("tool"));
  EXPECT_EQ(record.at("download_sha256"), security::sha256_hex(kScript));
  // The healthcheck passed on exactly the bytes that were downloaded: both values are the script's
  // checksum.
  EXPECT_EQ(record.at("last_successful_healthcheck_sha256"), security::sha256_hex(kScript));
}

// The event's text: member order, the 32-bit percentage, null for no name.
TEST(ReinstallStatusText, MembersComeInTheirFixedOrder) {
  using downloader::ReinstallStatus;
  ReinstallStatus downloading{.type = ReinstallStatus::Type::Downloading,
                              .operation_id = "op-1",
                              .dependency_name = std::nullopt,
                              .is_after_downloading = false,
                              .validation = {},
                              .downloading = {},
                              .message = {},
                              .details = {}};
  // Computed as a 32-bit float, the value prints as 33.333336; widened to a double first, it would
  // show more digits. It is put in before "a", yet the text lists the names in sorted order.
  downloading.downloading["b"] = {.type = DownloaderStatus::Type::Progress, .percentage = 1.0F / 3.0F * 100.0F, .message = {}, .details = {}};
  downloading.downloading["a"] = {.type = DownloaderStatus::Type::Progress, .percentage = 42.0F, .message = {}, .details = {}};
  // An error prints its message and details and leaves the percentage out, while progress does the
  // opposite.
  downloading.downloading["c"] = {.type = DownloaderStatus::Type::Error, .percentage = 0, .message = "m", .details = "d"};
  ReinstallStatus unknown = downloading;
  // JSON has no NaN, so a percentage that is not known is written as null instead of making the
  // text invalid.
  unknown.downloading = {{"n", {.type = DownloaderStatus::Type::Progress,
                                .percentage = std::numeric_limits<float>::quiet_NaN(),
                                .message = {},
                                .details = {}}}};
  // Still holds the download statuses from the copy. Both types print under "statuses", so this
  // shows that the type decides which of the two maps is used.
  ReinstallStatus validation = downloading;
  validation.type = ReinstallStatus::Type::Validation;
  validation.dependency_name = "ffmpeg";
  validation.is_after_downloading = true;
  validation.validation["x"] = {.type = provider::ValidationStatus::Type::Error, .message = "m", .details = "d"};
  // Carries both maps and the flag along, and the expected text has none of them: an error prints
  // its message and details alone.
  ReinstallStatus error = validation;
  error.type = ReinstallStatus::Type::Error;
  error.message = "deps-reinstall-error";
  error.details = "why";
  const std::pair<ReinstallStatus, std::string> cases[] = {
      {downloading,
       R"({"type":"DOWNLOADING","operationId":"op-1","dependencyName":null,"statuses":{"a":{"type":"PROGRESS","percentage":42.0},)"
       R"("b":{"type":"PROGRESS","percentage":33.333336},"c":{"type":"ERROR","message":"m","details":"d"}}})"},
      {unknown, R"({"type":"DOWNLOADING","operationId":"op-1","dependencyName":null,"statuses":{"n":{"type":"PROGRESS","percentage":null}}})"},
      {validation,
       R"({"type":"VALIDATION","operationId":"op-1","dependencyName":"ffmpeg","isAfterDownloading":true,)"
       R"("statuses":{"x":{"type":"ERROR","message":"m","details":"d"}}})"},
      {error,
       R"({"type":"ERROR","operationId":"op-1","dependencyName":"ffmpeg","message":"deps-reinstall-error","details":"why"})"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(downloader::to_json_text(status), text);
}

}  // namespace
}  // namespace quenlo::features::deps::test
