// The real program's start-up preparation against a loopback content host
// serving a signed manifest and the four predefined extensions: with nothing
// served the critical stage fails and says which features it blocked, and the
// program keeps serving; once the files are there a new run initialises every store.
#include <gtest/gtest.h>

#include "e2e/content_host.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(BootstrapE2e, HostsDownFailTheCriticalStageThenAServedManifestInitialisesTheStores) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ContentHome home;
  auto served = home.serve();
  ASSERT_TRUE(served) << served.error().render();

  Running program(home.start_with_config(), home.socket);
  ASSERT_TRUE(program.client);
  auto& client = program.client;
  auto& process = program.process;

  // Nothing served: the manifest cannot be had on a first start.
  json failed;
  initialise_until(*client, {"VALIDATION_CRITICAL_ERROR", "SUCCESS"}, failed);
  ASSERT_EQ(failed.value("type", ""), "VALIDATION_CRITICAL_ERROR") << failed.dump() << process->stderr_text();
  EXPECT_EQ(failed.at("message"), "some-statuses-failed");
  const json& statuses = failed.at("statuses");
  EXPECT_EQ(statuses.at("feature_remote_config_manifest").at("type"), "ERROR");
  EXPECT_EQ(statuses.at("feature_remote_config_manifest").at("message"), "init-error");
  for (const char* blocked : {"feature_analytics", "feature_ext", "feature_mediapresets", "feature_usersettings"}) {
    EXPECT_EQ(statuses.at(blocked).at("message"), "init-dependency-blocked") << blocked;
    EXPECT_EQ(statuses.at(blocked).at("details"),
              std::string("feature=") + blocked + " failed_dependencies=feature_remote_config_manifest");
  }
  EXPECT_EQ(statuses.at("feature_mf"), json({{"type", "SUCCESS"}}));
  EXPECT_EQ(statuses.at("feature_dependencies_metadata"), json({{"type", "SUCCESS"}}));
  // The watched directories' table needs nothing else; making it is all it does.
  EXPECT_EQ(statuses.at("feature_watch_directories_settings"), json({{"type", "SKIPPED"}}));
  EXPECT_TRUE(fs::is_directory(home.tmp.path() / "cache" / "com.quenlo" / "previews-media"));
  // Still serving.
  auto answer = client->call("feature_nope");
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_TRUE(process->running());

  // The manifest is served now: the next run succeeds.
  // Presets and their options for every media type, as the shared data document needs them.
  const std::string options =
      R"({"video":{"sections":[{"id":"quality","options":[{"id":"high","type":"singleSelect"}]}]},)"
      R"("image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})";
  auto published = home.publish_manifest(
      features::remote_config_manifest::test::document(
          {{"predefined_presets", R"({"video":{},"image":{},"gif":{},"pdf":{}})"},
           {"presets_options", options},
           {"dependencies_sideloaded", R"({"linux-x64":{"executables":[]}})"}}),
      1);
  ASSERT_TRUE(published) << published.error().render();
  auto modules = home.publish_extensions(QUENLO_PREDEFINED_FIXTURES, 1);
  ASSERT_TRUE(modules) << modules.error().render();

  json last;
  auto round = initialise_until(*client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, last);
  // An empty dependency list may still show its (empty) validation.
  std::erase(round, "DEPS_VALIDATION");
  ASSERT_GE(round.size(), 2u) << last.dump() << process->stderr_text();
  EXPECT_EQ(round[round.size() - 2], "VALIDATION_CRITICAL");
  EXPECT_EQ(round.back(), "SUCCESS");

  EXPECT_NE(home.keys_of("remote_config_manifest").find("remote_config_manifest\n"), std::string::npos);
  EXPECT_NE(home.keys_of("user_settings").find("embedded_webserver_api_secret"), std::string::npos);
  EXPECT_NE(home.keys_of("media_presets"), "");
  const std::string extensions = home.keys_of("extensions");
  EXPECT_EQ(std::count(extensions.begin(), extensions.end(), '\n'), 4) << extensions;
  const std::string remote_states = home.keys_of("extensions_remote_state");
  EXPECT_EQ(std::count(remote_states.begin(), remote_states.end(), '\n'), 4) << remote_states;
  EXPECT_TRUE(fs::exists(home.data / "quenlo.json")) << process->stderr_text();

  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
