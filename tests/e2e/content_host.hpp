#pragma once
// A private home whose test configuration points the real program at a
// content host on loopback (nginx) that serves what the test signs with a
// key of its own: the manifest and the predefined extensions. Analytics go
// to a port nothing listens on unless a test serves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "e2e/private_home.hpp"
#include "service/http/support/servers.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {

// The names of the four predefined extensions, as the configuration's URLs
// and the fixtures name them.
inline const std::vector<std::string> kPredefinedExtensions{"video-optimizer", "gif-optimizer", "images-optimizer",
                                                            "pdf-optimizer"};

struct ContentHome : PrivateHome {
  std::filesystem::path files = tmp.path() / "content";
  std::filesystem::path config = tmp.path() / "quenlo.toml";
  std::unique_ptr<test_support::Nginx> nginx;
  std::optional<test_support::SigningKey> key;

  // Makes the key, starts the host and writes the configuration pointing at
  // it; analytics go to `analytics_url` when given.
  Result<void> serve(const std::optional<std::string>& analytics_url = std::nullopt) {
    std::filesystem::create_directories(files);
    key = TRY(test_support::make_signing_key(tmp.path()));
    nginx = TRY(test_support::Nginx::start({.root = files, .server = {}, .tls_cert = {}, .tls_key = {}}));
    std::ifstream in(QUENLO_CONFIG_DOCUMENT);
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    const std::pair<const char*, const char*> urls[] = {
        {"manifest_url", "/manifest.json"},
        {"manifest_signature_url", "/manifest.json.signature"},
        {"manifest_fallback_url", "/fallback.json"},
        {"manifest_fallback_signature_url", "/fallback.json.signature"}};
    for (const auto& [name, path] : urls)
      doc = std::regex_replace(doc, std::regex(std::string("\n") + name + " = '[^']*'"),
                               std::string("\n") + name + " = '" + nginx->url(path) + "'");
    // The four predefined extensions come from the same host (named first:
    // GCC 12 at -O2 takes a one-character literal + a temporary string for
    // overlapping copies, -Wrestrict, in every test that includes this).
    const std::string extensions = nginx->url("/cli-extensions/");
    doc = std::regex_replace(doc, std::regex("'[^']*/cli-extensions/"), "'" + extensions);
    // Otherwise analytics go nowhere: a port nothing listens on.
    const std::string analytics =
        analytics_url.value_or("http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/i/v0/e/");
    doc = std::regex_replace(doc, std::regex("posthog_api_url = '[^']*'"), "posthog_api_url = '" + analytics + "'");
    std::ofstream(config) << doc;
    return {};
  }

  // Points the configuration's combined translation files of both sides at
  // this host ("/l10n/<side>/v1.json"); after serve().
  void serve_translations() const {
    std::string doc = test_support::read_file(config);
    for (const auto& [side, path] : {std::pair{"core", "/l10n/core/v1.json"}, {"react", "/l10n/react/v1.json"}}) {
      const std::string name = std::string("remote_translations_combined_") + side + "_url";
      doc = std::regex_replace(doc, std::regex(name + " = '[^']*'"), name + " = '" + nginx->url(path) + "'");
    }
    std::ofstream(config) << doc;
  }

  // Signs and serves one side's combined translations file.
  Result<void> publish_translations(const std::string& side, const std::string& text, int seconds_ahead) const {
    const auto dir = files / "l10n" / side;
    std::filesystem::create_directories(dir);
    TRY(test_support::publish_signed(dir / "v1.json", text, *key, seconds_ahead));
    return {};
  }

  // Signs and serves the manifest document.
  Result<void> publish_manifest(const std::string& document, int seconds_ahead) const {
    TRY(test_support::publish_signed(files / "manifest.json", document, *key, seconds_ahead));
    return {};
  }

  // Signs and serves each predefined extension from `fixtures` (a directory
  // holding "<name>.mjs" for every name).
  Result<void> publish_extensions(const std::filesystem::path& fixtures, int seconds_ahead) const {
    for (const std::string& name : kPredefinedExtensions) {
      const std::filesystem::path dir = files / "cli-extensions" / name;
      std::filesystem::create_directories(dir);
      TRY(test_support::publish_signed(dir / "v1.mjs", test_support::read_file(fixtures / (name + ".mjs")), *key,
                                       seconds_ahead));
    }
    return {};
  }

  // The program pointed at the host and trusting the test's key; `extra` as start() takes it.
  Result<test_support::ChildProcess> start_with_config(Env extra = {}) const {
    extra["QUENLO_TEST_CONFIG"] = config.string();
    extra["QUENLO_TEST_REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64"] = codec::base64_encode(key->public_pem);
    return start(extra);
  }

  // The keys of a store's table, one a line.
  std::string keys_of(const std::string& table) const {
    return query(stores_database, "SELECT key FROM " + table + " ORDER BY key;");
  }
};

// How long a start may take: the whole start-up runs in the initialise
// call, and under the suite's load a test build's took over half a minute.
inline constexpr std::chrono::milliseconds kStartLimit = std::chrono::minutes(2);

// Calls the initialise command until a status event of one of `ends` arrives
// after it; returns the status types seen in that last round, in order.
inline std::vector<std::string> initialise_until(test_support::IpcClient& client, const std::vector<std::string>& ends,
                                                 nlohmann::json& last) {
  // An object even when nothing came, so callers can read "type" and print
  // what the program said.
  last = nlohmann::json::object();
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = client.call("feature_bootstrap_initialise", nlohmann::json::object(), "main", kStartLimit);
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->text : answer.error().render());
    std::vector<std::string> seen;
    while (true) {
      auto status = client.wait_event("bootstrapper-statuses");
      if (!status) {
        ignore_error(status, "the caller looks at what the round saw");
        return seen;
      }
      seen.push_back(status->at("type").get<std::string>());
      last = *status;
      if (std::find(ends.begin(), ends.end(), seen.back()) != ends.end()) break;
    }
    if (seen.back() == ends.front()) return seen;
  }
  return {};
}

}  // namespace quenlo::e2e
