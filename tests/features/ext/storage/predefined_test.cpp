// The predefined extensions against nginx serving four signed modules: the
// first start, the conditional requests of the next ones, changed ETags and
// signatures, replaced module URLs, and starts without the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "features/ext/storage/ext_store_support.hpp"
#include "features/ext/storage/module_name.hpp"
#include "features/usersettings/storage.hpp"
#include "service/http/support/servers.hpp"

namespace quenlo::features::ext::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs extension start-up against a local nginx and judges it by the stored tables, the server's
// access log and the tracked errors. The fixture signs and publishes one file per module, points
// the configuration at them and leaves init() to the test. Tests then alter the published files,
// the configuration or the database between calls of init(), each call standing for one start.
// When init() reports no change the refresh may still be running, so a test has to wait for it
// before reading rows or logs.
const std::vector<std::string> kModules = {"video-optimizer", "gif-optimizer", "images-optimizer", "pdf-optimizer"};

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUENLO_PREDEFINED_FIXTURES) + "/" + name + ".mjs");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using analytics::test::errors_of;

class Predefined : public test::ExtStoreFixture {
 protected:
  // The order matters: the key must exist before publish() signs with it, and nginx must be
  // running before its URLs can go into the configuration.
  void SetUp() override {
    ExtStoreFixture::SetUp();
    auto made = test_support::make_signing_key(keys.path());
    ASSERT_TRUE(made) << made.error().render();
    key = *made;
    // The extra location answers 304 whether or not the request was conditional, which a static
    // file would not do. The test for a 304 without a stored record relies on it.
    auto started = test_support::Nginx::start(
        {.root = files.path(),
         .server = "access_log " + (logs.path() / "access.log").string() + ";\n" +
                   "location = /unmodified.mjs.signature { return 304; }\n",
         .tls_cert = {},
         .tls_key = {}});
    ASSERT_TRUE(started) << started.error().render();
    nginx = std::move(*started);
    config->remote_configs_signing_public_key = key.public_pem;
    // Configuration entries follow the order of kModules, and tests index them by it: entry 0 is
    // video-optimizer and entry 1 is gif-optimizer.
    for (const auto& name : kModules) {
      const std::string path = "cli-extensions/" + name + "/v1.mjs";
      signatures[name] = publish(path, fixture(name));
      config->cli_extensions.predefined_extensions.push_back(
          {nginx->url("/" + path), nginx->url("/" + path + ".signature")});
    }
    // Loading a module fails without the platform tools configuration, so it has to be in place
    // before the first init().
    put_platform_tools();
  }

  // Serves `text` at `path` with its signature beside it (made with `signer`,
  // the trusted key unless given); returns the signature.
  std::string publish(const std::string& path, const std::string& text,
                      const test_support::SigningKey* signer = nullptr) {
    // A failure is only recorded here, since a fatal assertion can't be used in a function that
    // returns a value. The empty string then lets the caller carry on.
    auto signature = test_support::publish_signed(files.path() / path, text, signer ? *signer : key, ++published_);
    EXPECT_TRUE(signature) << signature.error().render();
    return signature.value_or("");
  }

  Result<bool> init() { return block_on(extensions->init()); }
  // init succeeds, telling whether stored extensions changed.
  void expect_started(bool changed) {
    auto started = init();
    ASSERT_TRUE(started) << started.error().render();
    EXPECT_EQ(*started, changed);
  }

  // Waits (bounded) for the refresh that init left running.
  void wait_for_refresh() {
    // At most 6000 rounds of 10 ms, about a minute, so a refresh that hangs fails the test instead
    // of blocking the run.
    for (int i = 0; i < 6000 && extensions->refresh_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(extensions->refresh_running());
  }

  // The log grows over the whole test, so lines of earlier starts are still in it. A test that
  // cares about one start has to cut off what came before.
  std::string access_log() { return test_support::read_file(logs.path() / "access.log"); }
  std::string url(const std::string& name) { return nginx->url("/cli-extensions/" + name + "/v1.mjs"); }

  test_support::TempDir files;
  test_support::TempDir keys;
  test_support::TempDir logs;
  test_support::SigningKey key;
  // Declared after the directories, so it is destroyed before them and the server is gone when its
  // files and logs are removed. Tests reset it to go offline, after which url() must not be
  // called, because it dereferences this pointer.
  std::unique_ptr<test_support::Nginx> nginx;
  std::map<std::string, std::string> signatures;

 private:
  // Goes up by one with each publish() call, so no two publications in a test share a number:
  // SetUp uses 1 to 4 and a test's own first one gets 5.
  int published_ = 0;
};

TEST_F(Predefined, FirstStartStoresFourRecordsThenTheNextAsksWithEtagsAndWritesNothing) {
  expect_started(true);  // nothing stored: start-up waits for the refresh
  auto all = block_on(extensions->get_all());
  ASSERT_TRUE(all) << all.error().render();
  ASSERT_EQ(all->size(), 4u);
  const Extension& video = all->at("video-optimizer");
  EXPECT_EQ(video.kind, ExtensionKind::EmbeddedPredefined);
  EXPECT_EQ(video.importSource, std::nullopt);
  EXPECT_EQ(video.version, 3u);
  EXPECT_EQ(video.url, "https://extensions.test/video");
  EXPECT_EQ(video.codeJs, fixture("video-optimizer"));
  EXPECT_EQ(all->at("images-optimizer").supportedMediaType, mf::MediaType::Image);
  // The environment the module was loaded in, as its variable's default says.
  const auto& loaded_in = std::get<variable_spec::External>(video.variables.at("loadedIn"));
  // os_version() is called here because the number depends on the machine running the test.
  EXPECT_EQ(loaded_in.defaultValue, "linux " + os_version() + " x86_64 0 true");
  EXPECT_TRUE(std::holds_alternative<variable_spec::EmbeddedDependencyExecutable>(video.variables.at("ffmpeg")));

  const auto states = rows("extensions_remote_state");
  ASSERT_EQ(states.size(), 4u);
  for (const auto& name : kModules) {
    // States are keyed by module URL, unlike the records, which are keyed by extension name. The
    // name inside the state is what links the two.
    auto state = codec::read_json<PredefinedExtensionRemoteState>(states.at(url(name)));
    ASSERT_TRUE(state) << state.error().render();
    EXPECT_EQ(state->signature, signatures[name]);
    EXPECT_EQ(state->extension_name, name);
    // The quotes are part of the stored ETag. An absent one becomes the empty string, which the
    // pattern refuses, so this also checks that it was stored.
    EXPECT_THAT(state->etag.value_or(""), ::testing::MatchesRegex(R"re("[0-9a-f]+-[0-9a-f]+")re"));
  }
  const auto stored = rows("extensions");

  // Everything in place: the refresh runs detached and every request carries its ETag.
  record_writes();
  expect_started(false);
  wait_for_refresh();
  const std::string log = access_log();
  // nginx answers 304 for a static file only when the request carries a matching validator, and
  // the first start had none to send, so these lines must come from the second start.
  for (const auto& name : kModules)
    EXPECT_THAT(log, HasSubstr("\"GET /cli-extensions/" + name + "/v1.mjs.signature HTTP/1.1\" 304"));
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(rows("extensions_remote_state"), states);

  // The same signature under a new ETag: only that state's etag changes.
  const fs::path gif_signature = files.path() / "cli-extensions/gif-optimizer/v1.mjs.signature";
  // nginx builds a static file's ETag from its modification time and length. Moving the time by an
  // hour changes the ETag while the signature text stays the same.
  fs::last_write_time(gif_signature, fs::last_write_time(gif_signature) + std::chrono::hours(1));
  expect_started(false);
  wait_for_refresh();
  // Recording has been on since before the second start, which wrote nothing, so this single write
  // belongs to the third.
  EXPECT_THAT(writes(), ElementsAre("extensions_remote_state " + url("gif-optimizer")));
  auto before = codec::read_json<PredefinedExtensionRemoteState>(states.at(url("gif-optimizer"))).value();
  auto after =
      codec::read_json<PredefinedExtensionRemoteState>(rows("extensions_remote_state").at(url("gif-optimizer"))).value();
  EXPECT_NE(after.etag, before.etag);
  // With the old etag copied in, the comparison below covers the remaining fields.
  after.etag = before.etag;
  EXPECT_EQ(after, before);
  EXPECT_EQ(rows("extensions"), stored);
}

TEST_F(Predefined, AModuleWhoseSignatureDoesNotVerifyIsNeverStored) {
  fs::create_directories(keys.path() / "other");
  auto other = test_support::make_signing_key(keys.path() / "other");
  ASSERT_TRUE(other) << other.error().render();
  // The signature fits the text but was made with a key other than the configured one, so the
  // download succeeds and only the verification fails.
  publish("cli-extensions/gif-optimizer/v1.mjs", fixture("gif-optimizer"), &*other);

  auto first = init();
  ASSERT_FALSE(first) << "no stored record to fall back on";
  // message() gives the outermost context and chain().back() the root cause, so both ends of the
  // error are pinned.
  EXPECT_EQ(first.error().message(), "remote-config-validate-text url=" + url("gif-optimizer"));
  EXPECT_EQ(first.error().chain().back(), "remote-config-signature-invalid");
  EXPECT_EQ(rows("extensions").count("gif-optimizer"), 0u);
  EXPECT_EQ(rows("extensions_remote_state").count(url("gif-optimizer")), 0u);

  // With the record stored, a changed module that does not verify falls back to it.
  signatures["gif-optimizer"] = publish("cli-extensions/gif-optimizer/v1.mjs", fixture("gif-optimizer"));
  // The gif record is still missing after the failed start, so this one waits for the refresh and
  // reports a change.
  expect_started(true);
  const auto stored = rows("extensions");
  const auto states = rows("extensions_remote_state");
  (void)tracked_so_far();
  const std::string changed = fixture("gif-optimizer") + "// changed\n";
  const std::string bad = publish("cli-extensions/gif-optimizer/v1.mjs", changed, &*other);
  // Records and states are all present, so the start does not wait and the rejected module can't
  // make it fail.
  expect_started(false);
  wait_for_refresh();
  const auto fallbacks = errors_of(tracked_so_far(), "remote-config-refresh-fallback-error");
  // One fallback only: the other three modules are unchanged and don't need one.
  ASSERT_EQ(fallbacks.size(), 1u);
  // The signature was fetched before verification failed, so the payload carries its text. When
  // the signature can't be fetched at all, as in the offline test, signature_url stands in its
  // place.
  EXPECT_EQ(fallbacks[0].payload, (json{{"config_name", "cli_predefined_extension"},
                                        {"fallback_to_stale_local_data", true},
                                        {"config_url", url("gif-optimizer")},
                                        {"signature", bad}}));
  EXPECT_EQ(rows("extensions"), stored);
  // The state stays as it was too, so neither the rejected signature nor its ETag is remembered.
  EXPECT_EQ(rows("extensions_remote_state"), states);
}

TEST_F(Predefined, AReplacedUrlRemovesTheOldExtensionWithEverythingItOwned) {
  expect_started(true);
  // The next three writes give the extension one of each thing it can own here: a preferred
  // setting, a variable value and a publisher link. The checks at the end expect all of them to be
  // gone.
  const std::string preferred = usersettings::preferred_extension_key(mf::MediaType::Video);
  ASSERT_TRUE(block_on(user_settings->table().set(preferred, std::string("video-optimizer"))));
  storage_variables::VariableEntity value{"video-optimizer", "loadedIn", storage_variables::entity_value::String{"x"}};
  ASSERT_TRUE(block_on(variables->set("video-optimizer-loadedIn", std::move(value))));
  ASSERT_TRUE(block_on(publishers->link_extension("video-optimizer", {"p", "P", "https://p.test", "key"},
                                                  storage_publishers::VerificationStatus::Verified)));

  // A new version under a new path, declaring a new name.
  std::string next = fixture("video-optimizer");
  // The 17 characters are the 15 of the name and its two quotes. Only the first occurrence is
  // replaced.
  next.replace(next.find("\"video-optimizer\""), 17, "\"video-optimizer-next\"");
  publish("cli-extensions/video-optimizer/v2.mjs", next);
  // The old v1 file is still being served; it is its absence from the configuration that removes
  // the extension.
  config->cli_extensions.predefined_extensions[0] = {nginx->url("/cli-extensions/video-optimizer/v2.mjs"),
                                                     nginx->url("/cli-extensions/video-optimizer/v2.mjs.signature")};
  expect_started(true);  // the removal makes start-up wait for the refresh

  const auto records = rows("extensions");
  EXPECT_EQ(records.count("video-optimizer"), 0u);
  EXPECT_EQ(records.count("video-optimizer-next"), 1u);
  EXPECT_TRUE(rows("extensions_publishers").empty()) << "the link and its publisher";
  EXPECT_EQ(rows("extensions_variables").count("video-optimizer-loadedIn"), 0u);
  EXPECT_EQ(rows("user_settings").count(preferred), 0u);
  const auto states = rows("extensions_remote_state");
  EXPECT_EQ(states.count(url("video-optimizer")), 0u);
  EXPECT_EQ(states.count(nginx->url("/cli-extensions/video-optimizer/v2.mjs")), 1u);
  // Still four: one state went with the old URL and one came with the new.
  EXPECT_EQ(states.size(), 4u);
}

TEST_F(Predefined, ADeletedRecordIsFetchedAgainWithoutItsEtag) {
  expect_started(true);
  const auto stored = rows("extensions");
  const auto states = rows("extensions_remote_state");
  // Removing through the table skips what the store's own remove() does, so the remote state, with
  // its ETag, is left without a record.
  ASSERT_TRUE(block_on(extensions->table().remove("pdf-optimizer")));
  // The first start also logged 200 for this module. Cutting the log at this length keeps those
  // lines from satisfying the checks below.
  const std::size_t logged = access_log().size();

  expect_started(true);  // a state without its record: start-up waits
  const std::string log = access_log().substr(logged);
  // The ETag in the state still matches the file, so sending it would have brought a 304 and no
  // module to load. A 200 shows that it was held back, while the video module below is still asked
  // for conditionally.
  EXPECT_THAT(log, HasSubstr("\"GET /cli-extensions/pdf-optimizer/v1.mjs.signature HTTP/1.1\" 200"));
  EXPECT_THAT(log, HasSubstr("\"GET /cli-extensions/pdf-optimizer/v1.mjs HTTP/1.1\" 200"));
  EXPECT_THAT(log, HasSubstr("\"GET /cli-extensions/video-optimizer/v1.mjs.signature HTTP/1.1\" 304"));
  EXPECT_EQ(rows("extensions"), stored);
  // The file on the server did not change, so fetching it again gives back the same signature and
  // ETag.
  EXPECT_EQ(rows("extensions_remote_state"), states);
}

TEST_F(Predefined, ANewVersionUnderAnotherNameReplacesTheOldRecord) {
  expect_started(true);
  const std::string preferred = usersettings::preferred_extension_key(mf::MediaType::Gif);
  ASSERT_TRUE(block_on(user_settings->table().set(preferred, std::string("gif-optimizer"))));
  std::string renamed = fixture("gif-optimizer");
  // The 15 characters are the 13 of the name and its two quotes.
  renamed.replace(renamed.find("\"gif-optimizer\""), 15, "\"gif-optimizer-2\"");
  const std::string signature = publish("cli-extensions/gif-optimizer/v1.mjs", renamed);

  expect_started(false);  // records and states in place: the refresh runs detached
  wait_for_refresh();
  const auto records = rows("extensions");
  // The record's key comes from the name the module declares, while the state's key is the
  // unchanged URL. The new version therefore needs the old record removed, but keeps its state row
  // and updates it.
  EXPECT_EQ(records.count("gif-optimizer"), 0u);
  ASSERT_EQ(records.count("gif-optimizer-2"), 1u);
  // The setting named the old extension, so it goes with the old record and is not carried over to
  // the new name.
  EXPECT_EQ(rows("user_settings").count(preferred), 0u);
  auto state =
      codec::read_json<PredefinedExtensionRemoteState>(rows("extensions_remote_state").at(url("gif-optimizer")));
  ASSERT_TRUE(state) << state.error().render();
  EXPECT_EQ(state->signature, signature);
  EXPECT_EQ(state->extension_name, "gif-optimizer-2");
}

TEST_F(Predefined, OfflineWithRecordsStoredFallsBackOncePerModule) {
  expect_started(true);
  const auto stored = rows("extensions");
  (void)tracked_so_far();
  nginx.reset();
  expect_started(false);
  wait_for_refresh();
  const auto fallbacks = errors_of(tracked_so_far(), "remote-config-refresh-fallback-error");
  ASSERT_EQ(fallbacks.size(), 4u);
  // Fallbacks are compared by position, so this also checks that modules are refreshed in
  // configuration order. The URLs come from the configuration because the server object no longer
  // exists.
  for (std::size_t i = 0; i < kModules.size(); ++i) {
    const auto& entry = config->cli_extensions.predefined_extensions[i];
    EXPECT_EQ(fallbacks[i].payload, (json{{"config_name", "cli_predefined_extension"},
                                          {"fallback_to_stale_local_data", true},
                                          {"config_url", entry.url},
                                          {"signature_url", entry.signature_url}}));
    EXPECT_EQ(fallbacks[i].causes.at(0), "remote-config-fetch-signature url=" + entry.signature_url);
  }
  EXPECT_EQ(rows("extensions"), stored);
}

TEST_F(Predefined, OfflineAtTheFirstStartFailsTheStart) {
  nginx.reset();
  auto started = init();
  ASSERT_FALSE(started);
  // Only the first entry is named: with no record to fall back on, its failure ends the refresh.
  EXPECT_EQ(started.error().message(),
            "remote-config-fetch-signature url=" + config->cli_extensions.predefined_extensions[0].signature_url);
  EXPECT_TRUE(rows("extensions").empty());
  EXPECT_TRUE(rows("extensions_remote_state").empty());
}

TEST_F(Predefined, ANotModifiedAnswerWithoutAStoredRecordFailsTheEntry) {
  // Entry 1 is gif-optimizer, placed so that one entry comes before the failure and two after it.
  config->cli_extensions.predefined_extensions[1].signature_url = nginx->url("/unmodified.mjs.signature");
  auto started = init();
  ASSERT_FALSE(started) << "asked without an ETag, a 304 leaves nothing to load";
  EXPECT_EQ(started.error().message(), "cli-extensions-predefined-not-modified-without-record signature_url=" +
                                           nginx->url("/unmodified.mjs.signature"));
  // Entries are stored one at a time as the refresh reaches them, so a later failure does not undo
  // an earlier one.
  EXPECT_EQ(rows("extensions").count("video-optimizer"), 1u) << "the entry before it was stored";
  EXPECT_EQ(rows("extensions").count("images-optimizer"), 0u) << "the refresh ended there";
}

}  // namespace
}  // namespace quenlo::features::ext::storage
