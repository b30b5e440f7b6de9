// The manifest store against nginx serving signed manifests: start-up, the
// background refresh, the attempts over both sources and the change notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "features/analytics/tracker.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/store_support.hpp"
#include "service/http/support/servers.hpp"
#include "service/remote_config/remote_config.hpp"

namespace quenlo::features::remote_config_manifest::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChangeKind;
using test::document;
using ::testing::HasSubstr;

using analytics::test::errors_of;

// Each test gets its own nginx over temporary directories, a fresh signing key and an empty log.
// The configuration names a primary and a fallback source with two attempts each, so a fetch that
// fails everywhere makes four attempts.
class ManifestFetch : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    auto made = test_support::make_signing_key(keys.path());
    ASSERT_TRUE(made) << made.error().render();
    key = *made;
    fs::create_directories(files.path() / "primary");
    fs::create_directories(files.path() / "fallback");
    // The exact-match location answers 304 whatever the request headers say, which lets a test get
    // "not modified" without ever having sent an ETag.
    auto started = test_support::Nginx::start(
        {.root = files.path(),
         .server = "access_log " + (logs.path() / "access.log").string() + ";\n" +
                   "location = /unmodified/v1.json.signature { return 304; }\n",
         .tls_cert = {},
         .tls_key = {}});
    ASSERT_TRUE(started) << started.error().render();
    nginx = std::move(*started);
    config->remote_configs_signing_public_key = key.public_pem;
    config->remote_config_manifest.fetch_attempts = 2;
    use_sources(nginx->url("/primary/v1.json"), nginx->url("/fallback/v1.json"));
  }

  // Changes the shared configuration in place, so a test can call it again between two starts.
  // Each signature URL is the manifest URL plus ".signature", the same name under which publish
  // leaves the file.
  void use_sources(const std::string& primary, const std::string& fallback) {
    auto& rc = config->remote_config_manifest;
    rc.manifest_url = primary;
    rc.manifest_signature_url = primary + ".signature";
    rc.manifest_fallback_url = fallback;
    rc.manifest_fallback_signature_url = fallback + ".signature";
  }

  // Serves `text` at `path` with its signature beside it (made with `signer`,
  // the trusted key unless given); returns the signature.
  std::string publish(const std::string& path, const std::string& text,
                      const test_support::SigningKey* signer = nullptr) {
    // The counter goes up on each call, so no two publications in one test pass the same number.
    // If publishing fails, the test is marked failed and goes on with an empty signature.
    auto signature = test_support::publish_signed(files.path() / path, text, signer ? *signer : key, ++published_);
    EXPECT_TRUE(signature) << signature.error().render();
    return signature.value_or("");
  }

  // The table's rows as the sqlcipher tool reads them.
  std::map<std::string, std::string> rows() {
    return sql_test::kv_rows(db_path, passphrase(), "remote_config_manifest", dir);
  }

  std::string access_log() { return test_support::read_file(logs.path() / "access.log"); }

  // Waits (bounded) for the background refresh that init started to end.
  void wait_for_refresh() {
    // 6000 rounds of 10 ms give the refresh at least a minute before the test fails.
    for (int i = 0; i < 6000 && store.refresh_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(store.refresh_running());
  }

  Result<void> init() { return block_on(store.init()); }

  test_support::TempDir files;
  test_support::TempDir keys;
  test_support::TempDir logs;
  test_support::SigningKey key;
  // Declared after the directories, so it is destroyed before them and the server is gone before
  // its root and log directory are.
  std::unique_ptr<test_support::Nginx> nginx;

 private:
  int published_ = 0;
};

// Covers three starts in a row: nothing stored, an unchanged signature, and the same signature
// under another ETag.
TEST_F(ManifestFetch, FirstStartStoresThenTheSignatureIsAskedForWithItsEtag) {
  const std::string text = "// served\n" + document();
  const std::string signature = publish("primary/v1.json", text);

  ASSERT_TRUE(init()) << "nothing stored: start-up waits for the fetch";
  auto stored = rows();
  ASSERT_EQ(stored.size(), 3u) << access_log();
  // What is stored is the parsed manifest written out again, not the served text, so the leading
  // comment line, which only JSON5 allows, is gone.
  EXPECT_EQ(stored["remote_config_manifest"], write_manifest_json(read_manifest_json5(text).value()));
  EXPECT_EQ(stored["remote_config_manifest_signature"], json(signature).dump());
  const std::string etag = stored["remote_config_manifest_signature_etag"];
  // The ETag's own quotes are part of its value, and storing it as a JSON string escapes them and
  // adds an outer pair, as in "\"65f0c1a2-3e8\"".
  EXPECT_THAT(etag, ::testing::MatchesRegex(R"re("\\"[0-9a-f]+-[0-9a-f]+\\"")re"));
  EXPECT_EQ(notices_so_far(), std::vector<ChangeKind>{ChangeKind::RemoteConfigManifestLoaded});
  EXPECT_TRUE(tracked_so_far().empty());

  // A stored manifest: init answers at once and the refresh asks with the ETag.
  ASSERT_TRUE(init());
  // init has returned while the refresh may still be running, so the log and the rows are read
  // only once it has ended.
  wait_for_refresh();
  EXPECT_THAT(access_log(), HasSubstr("\"GET /primary/v1.json.signature HTTP/1.1\" 304"));
  EXPECT_EQ(rows(), stored);
  EXPECT_EQ(notices_so_far(), std::vector<ChangeKind>{ChangeKind::RemoteConfigManifestLoaded});

  // The same signature under a new ETag: only the ETag entry changes.
  const fs::path signature_file = files.path() / "primary/v1.json.signature";
  // nginx builds a static file's ETag from its modification time and size, so moving the time by
  // an hour changes the ETag and leaves the content alone.
  fs::last_write_time(signature_file, fs::last_write_time(signature_file) + std::chrono::hours(1));
  ASSERT_TRUE(init());
  wait_for_refresh();
  auto after = rows();
  EXPECT_NE(after["remote_config_manifest_signature_etag"], etag);
  // With the old ETag put back, comparing the whole maps shows that the manifest and signature
  // entries did not change.
  after["remote_config_manifest_signature_etag"] = etag;
  EXPECT_EQ(after, stored);
  EXPECT_EQ(notices_so_far(), std::vector<ChangeKind>{ChangeKind::RemoteConfigManifestLoaded});
  EXPECT_TRUE(tracked_so_far().empty());
}

TEST_F(ManifestFetch, ThePrimaryFailsTwiceAndTheFallbackServes) {
  // Nothing listens on this port, so the primary's attempts fail on connecting.
  const std::string down = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/v1.json";
  use_sources(down, nginx->url("/fallback/v1.json"));
  const std::string text = document({{"media_types_mapping", R"({"webm":"video"})"}});
  publish("fallback/v1.json", text);

  ASSERT_TRUE(init());
  const auto failures = errors_of(tracked_so_far(), "remote-config-manifest-fetch-error");
  ASSERT_EQ(failures.size(), 2u);
  // Attempts are numbered from 1 within a source, and both reports name the primary's URLs. The
  // fallback succeeds at its first attempt and adds no third report.
  for (std::uint64_t n = 1; n <= 2; ++n) {
    EXPECT_EQ(failures[n - 1].payload, (json{{"attempt", n},
                                             {"fetch_attempts", 2},
                                             {"sig_url", down + ".signature"},
                                             {"manifest_url", down}}));
    // The signature is requested before the manifest, so it is the signature URL that appears as
    // the cause.
    EXPECT_EQ(failures[n - 1].causes.at(0), "remote-config-fetch-signature url=" + down + ".signature");
  }
  auto stored = rows();
  EXPECT_EQ(stored["remote_config_manifest"], write_manifest_json(read_manifest_json(text).value()));

  // At the next start the fallback's ETag goes to the primary source.
  test_support::ScriptedServer primary("HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n");
  use_sources(primary.url("/v1.json"), nginx->url("/fallback/v1.json"));
  ASSERT_TRUE(init());
  wait_for_refresh();
  const auto requests = primary.requests();
  // A single request: the 304 for the signature settles the refresh, and the manifest itself is
  // not asked for.
  ASSERT_EQ(requests.size(), 1u);
  // Parsing removes the JSON layer and leaves the ETag with its own quotes, the form the
  // If-None-Match header carries.
  const std::string sent_etag = json::parse(stored["remote_config_manifest_signature_etag"]).get<std::string>();
  EXPECT_THAT(requests[0], HasSubstr("GET /v1.json.signature HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("If-None-Match: " + sent_etag + "\r\n"));
  EXPECT_EQ(rows(), stored);
}

TEST_F(ManifestFetch, BadSignaturesOnBothHostsKeepTheStoredCopyAndReportTheFallback) {
  publish("primary/v1.json", document());
  ASSERT_TRUE(init());
  const auto stored = rows();

  fs::create_directories(keys.path() / "other");
  auto other = test_support::make_signing_key(keys.path() / "other");
  ASSERT_TRUE(other) << other.error().render();
  // The text differs from the stored one, so accepting it by mistake would show up in the rows.
  const std::string changed = document({{"quality_size_retry_order", "[]"}});
  publish("primary/v1.json", changed, &*other);
  publish("fallback/v1.json", changed, &*other);

  // Called directly rather than through init, to see the result: with a stored copy to keep, four
  // failed attempts give false and not an error.
  EXPECT_EQ(block_on(store.fetch_and_store(config)).value(), false);
  const auto events = tracked_so_far();
  const auto failures = errors_of(events, "remote-config-manifest-fetch-error");
  ASSERT_EQ(failures.size(), 4u);
  for (const auto& f : failures) {
    // The last cause is the innermost one: both files were downloaded, and the signature check
    // refused them.
    EXPECT_EQ(f.causes.back(), "remote-config-signature-invalid");
  }
  // With two attempts per source, index 3 is the fallback's second attempt.
  EXPECT_EQ(failures[3].payload.value()["manifest_url"], config->remote_config_manifest.manifest_fallback_url);
  // Besides the four attempt reports there is one event for the whole fetch, carrying the
  // fallback's error and saying that the stale local copy stays in use.
  const auto fallback = errors_of(events, "remote-config-refresh-fallback-error");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].payload, (json{{"config_name", "remote_config_manifest"},
                                       {"fallback_to_stale_local_data", true},
                                       {"manifest_url", config->remote_config_manifest.manifest_url},
                                       {"manifest_fallback_url", config->remote_config_manifest.manifest_fallback_url}}));
  EXPECT_EQ(fallback[0].causes.at(0), "remote-config-validate-text url=" + config->remote_config_manifest.manifest_fallback_url);
  EXPECT_EQ(rows(), stored);
}

// Without a stored copy the same four failures become the error of init, taken from the fallback
// as the last source tried. The loaded notice is still sent, and the stale-data event is not,
// since there is no local data to fall back to.
TEST_F(ManifestFetch, BothHostsDownWithNothingStoredFailsTheStartAfterKindZero) {
  const std::string primary = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/p.json";
  const std::string fallback = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/f.json";
  use_sources(primary, fallback);
  auto started = init();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "remote-config-fetch-signature url=" + fallback + ".signature");
  EXPECT_EQ(notices_so_far(), std::vector<ChangeKind>{ChangeKind::RemoteConfigManifestLoaded});
  const auto events = tracked_so_far();
  EXPECT_EQ(errors_of(events, "remote-config-manifest-fetch-error").size(), 4u);
  EXPECT_TRUE(errors_of(events, "remote-config-refresh-fallback-error").empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(ManifestFetch, AStoredManifestThatNoLongerDecodesIsFetchedAfreshWithoutItsEtag) {
  publish("primary/v1.json", document());
  ASSERT_TRUE(init());
  const auto stored = rows();
  // The stored signature and ETag are those of the served file; only the document is unreadable.
  ASSERT_TRUE(block_on(store.table().set(std::string(kManifestKey), json{{"about", 1}})));
  // Sending the stored ETag here would bring a 304 and leave the unreadable document in place, so
  // this start has to ask without it and wait for the full download.
  ASSERT_TRUE(init());
  EXPECT_EQ(store.refresh_running(), false) << "no background refresh without a readable copy";
  EXPECT_EQ(rows(), stored);
  const std::string log = access_log();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\" 304 ")));
  // nginx logs one line per request: signature and manifest at the first start, and both again at
  // the second.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << "signature and manifest, twice:\n" << log;
}

// A 304 is of use only when there is a copy it can confirm. Here both primary attempts end that
// way, and the fallback then supplies the manifest.
TEST_F(ManifestFetch, NotModifiedWithoutAStoredCopyIsAFailedAttempt) {
  use_sources(nginx->url("/unmodified/v1.json"), nginx->url("/fallback/v1.json"));
  publish("fallback/v1.json", document());
  ASSERT_TRUE(init());
  const auto failures = errors_of(tracked_so_far(), "remote-config-manifest-fetch-error");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].causes, std::vector<std::string>{"remote-config-manifest-not-modified-without-copy sig_url=" +
                                                         nginx->url("/unmodified/v1.json.signature")});
  // The manifest, its signature and its ETag, all from the fallback.
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(ManifestFetch, ATextThatIsNotAManifestFailsTheAttempt) {
  // An empty optional drops the section from the document. The text is still signed with the
  // trusted key, so the attempt gets past the signature check and fails on parsing.
  publish("primary/v1.json", document({{"presets_options", std::nullopt}}));
  config->remote_config_manifest.fetch_attempts = 1;
  // Both sources serve the same bad file, so the fallback cannot rescue the start and the final
  // error is the parse error whichever source is tried last.
  use_sources(nginx->url("/primary/v1.json"), nginx->url("/primary/v1.json"));
  auto started = init();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "remote-config-manifest-json5-parse");
  // The message is the outer step; the next entry in the chain names the missing field.
  EXPECT_THAT(started.error().chain().at(1), HasSubstr("missing field `presets_options`"));
  EXPECT_TRUE(rows().empty());
}

// With a count of zero, init succeeds although nothing is stored, and the empty log shows that
// neither source was contacted.
TEST_F(ManifestFetch, NoAttemptsMeansNoRequest) {
  config->remote_config_manifest.fetch_attempts = 0;
  publish("primary/v1.json", document());
  ASSERT_TRUE(init());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(access_log(), "");
}

// One edit of the base document and the notices it must cause.
struct ChangeCase {
  // Also becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  std::string name;
  test::Sections changes;
  // Compared as a whole list, so the order matters and an empty list means that no notice may be
  // sent.
  std::vector<ChangeKind> kinds;
};
// Lets GoogleTest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class RefreshNotices : public ManifestFetch, public ::testing::WithParamInterface<ChangeCase> {};

// The first fetch sets the baseline and must send no notice itself, because the final comparison
// covers the full list. The refresh is awaited directly, so it is over when block_on returns and
// no polling is needed.
TEST_P(RefreshNotices, AnnounceTheGroupsThatChanged) {
  publish("primary/v1.json", document());
  ASSERT_TRUE(block_on(store.fetch_and_store(config)).value());
  publish("primary/v1.json", document(GetParam().changes));
  block_on(Storage::refresh(store, config));
  EXPECT_FALSE(store.refresh_running());
  EXPECT_EQ(notices_so_far(), GetParam().kinds);
}

// Each change replaces the whole text of a section and is not merged into it. The two preset
// sections share one notice. Dropping linux-x64 altogether announces nothing, whereas keeping it
// with an empty executables list counts as a dependency change; when mappings change too, the
// dependency notice comes first.
const ChangeCase kChangeCases[] = {
    {"OnlyPresetsOptions", {{"presets_options", R"({"video":{"sections":[]}})"}}, {ChangeKind::PredefinedPresetsChanged}},
    {"OnePredefinedPreset", {{"predefined_presets", R"({"video":{},"image":{},"gif":{},"pdf":null})"}},
     {ChangeKind::PredefinedPresetsChanged}},
    {"AddedMappingKey", {{"media_types_mapping", R"({"mp4":"video","png":"image","gif":"gif","pdf":"pdf","m4v":"video"})"}},
     {ChangeKind::MediaTypesMappingChanged}},
    {"ExecutablesAndMapping",
     {{"dependencies_sideloaded", R"({"linux-x64":{"executables":[]}})"}, {"media_types_mapping", R"({"mp4":"image"})"}},
     {ChangeKind::DependenciesChanged, ChangeKind::MediaTypesMappingChanged}},
    {"NoEntryForThisPlatform", {{"dependencies_sideloaded", R"({"other-os":{"executables":[]}})"}}, {}},
    {"OtherSectionsOnly", {{"quality_size_retry_order", "[]"}, {"about", R"({"about_metadata":{},"items":[]})"}}, {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, RefreshNotices, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo::features::remote_config_manifest::storage
