// The real program's start-up preparation against a loopback content host
// serving a signed manifest and the four predefined extensions: with nothing
// served the critical stage fails and says which features it blocked, and the
// program keeps serving; once the files are there a new run initialises every store.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "codec/base64.hpp"
#include "e2e/private_home.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"
#include "platform/libsecret_store.hpp"
#include "service/http/support/servers.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "support/command.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ChildProcess;
using test_support::IpcClient;

struct Home : PrivateHome {
  fs::path files = tmp.path() / "content";
  fs::path config = tmp.path() / "quenlo.toml";
  std::string key_base64;

  Result<ChildProcess> start_with_config() const {
    return ChildProcess::start({.exe = QUENLO_EXE,
                                .args = {"--headless"},
                                .env = {{"XDG_DATA_HOME", (tmp.path() / "data").string()},
                                        {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
                                        {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                                        {"XDG_RUNTIME_DIR", std::nullopt},
                                        {"QUENLO_IPC_DIR", (tmp.path() / "ipc").string()},
                                        {"QUENLO_TEST_CONFIG", config.string()},
                                        {"QUENLO_TEST_REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64", key_base64}},
                                .stderr_file = tmp.path() / "stderr.txt"});
  }

  // The rows of `table`, one "key" per line, as the sqlcipher tool reads them
  // with the passphrase from the session's keyring.
  std::string keys_of(const std::string& table) const {
    service::secure_storage::SecureStorage secrets(platform::make_libsecret_store());
    auto passphrase = secrets.get(service::sql::encryption_key::kStoreKey);
    EXPECT_TRUE(passphrase && *passphrase);
    if (!passphrase || !*passphrase) return {};
    std::string key = "'";
    for (char c : **passphrase) key += c == '\'' ? std::string("''") : std::string(1, c);
    const fs::path script = tmp.path() / "script.sql";
    std::ofstream(script) << ".timeout 10000\nPRAGMA key = " << key << "';\nSELECT key FROM " << table
                          << " ORDER BY key;\n";
    std::string out =
        test_support::run_command("sqlcipher -batch '" + stores_database.string() + "' < '" + script.string() + "' 2>&1")
            .output;
    if (out.starts_with("ok\n")) out.erase(0, 3);
    return out;
  }
};

// Calls the initialise command until a status event of one of `ends` arrives
// after it; returns the status types seen in that last round, in order.
std::vector<std::string> initialise_until(IpcClient& client, const std::vector<std::string>& ends, json& last) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::default_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = client.call("feature_bootstrap_initialise");
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->text : answer.error().render());
    std::vector<std::string> seen;
    while (true) {
      auto status = client.wait_event("bootstrapper-statuses");
      if (!status) return seen;
      seen.push_back(status->at("type").get<std::string>());
      last = *status;
      if (std::find(ends.begin(), ends.end(), seen.back()) != ends.end()) break;
    }
    if (seen.back() == ends.front()) return seen;
  }
  return {};
}

TEST(BootstrapE2e, HostsDownFailTheCriticalStageThenAServedManifestInitialisesTheStores) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Home home;
  fs::create_directories(home.files);
  auto key = test_support::make_signing_key(home.tmp.path());
  ASSERT_TRUE(key) << key.error().render();
  home.key_base64 = codec::base64_encode(key->public_pem);
  auto nginx = test_support::Nginx::start({.root = home.files, .server = {}, .tls_cert = {}, .tls_key = {}});
  ASSERT_TRUE(nginx) << nginx.error().render();
  {
    std::ifstream in(QUENLO_CONFIG_DOCUMENT);
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    const std::pair<const char*, const char*> urls[] = {{"manifest_url", "/manifest.json"},
                                                        {"manifest_signature_url", "/manifest.json.signature"},
                                                        {"manifest_fallback_url", "/fallback.json"},
                                                        {"manifest_fallback_signature_url", "/fallback.json.signature"}};
    for (const auto& [name, path] : urls)
      doc = std::regex_replace(doc, std::regex(std::string("\n") + name + " = '[^']*'"),
                               std::string("\n") + name + " = '" + (*nginx)->url(path) + "'");
    // The four predefined extensions come from the same host.
    doc = std::regex_replace(doc, std::regex("'[^']*/cli-extensions/"), "'" + (*nginx)->url("/cli-extensions/"));
    // Analytics go nowhere: a port nothing listens on.
    doc = std::regex_replace(doc, std::regex("posthog_api_url = '[^']*'"),
                             "posthog_api_url = 'http://127.0.0.1:" + std::to_string(test_support::unused_port()) +
                                 "/i/v0/e/'");
    std::ofstream(home.config) << doc;
  }

  auto process = home.start_with_config();
  ASSERT_TRUE(process) << process.error().render();
  auto client = IpcClient::connect(home.socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(client) << client.error().render() << process->stderr_text();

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
  auto published = test_support::publish_signed(
      home.files / "manifest.json",
      features::remote_config_manifest::test::document(
          {{"predefined_presets", R"({"video":{},"image":{},"gif":{},"pdf":{}})"}, {"presets_options", options}}),
      *key, 1);
  ASSERT_TRUE(published) << published.error().render();
  for (const char* name : {"video-optimizer", "gif-optimizer", "images-optimizer", "pdf-optimizer"}) {
    const fs::path dir = home.files / "cli-extensions" / name;
    fs::create_directories(dir);
    auto module = test_support::publish_signed(
        dir / "v1.mjs", test_support::read_file(fs::path(QUENLO_PREDEFINED_FIXTURES) / (std::string(name) + ".mjs")),
        *key, 1);
    ASSERT_TRUE(module) << module.error().render();
  }

  json last;
  const auto round = initialise_until(*client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, last);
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

  ASSERT_TRUE(process->signal(SIGINT));
  EXPECT_EQ(process->wait(), 0) << process->stderr_text();
}

}  // namespace
}  // namespace quenlo::e2e
