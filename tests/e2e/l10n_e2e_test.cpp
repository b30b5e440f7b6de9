// The locale and the translations through the real binary: the combined
// files of both sides served signed from a loopback content host, the
// system's locale from the environment, and the locale commands on the
// headless socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "codec/base64.hpp"
#include "e2e/analytics_bodies.hpp"
#include "e2e/content_host.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"
#include "support/failure.hpp"

namespace quenlo::e2e {
namespace {

using nlohmann::json;

// Until `holds` is true, within the usual limit.
template <class P>
bool eventually(P&& holds) {
  // Fixes the time limit for the tests below, so that they pass just the condition. The condition
  // is polled and so may run many times. The qualified name is needed because this template has
  // the same name and takes a single argument.
  return test_support::eventually(std::forward<P>(holds), test_support::default_timeout);
}

constexpr const char* kStateChanged = "l10n-state-changed";

// German has one message more than English, the name for a newly created preset. The json type
// keeps object members sorted by key, so dump() writes "de" before "en" whatever the order here.
const json kCore = {{"en", "media_presets_initial_reusable_display_name = Default remote\n"},
                    {"de", "media_presets_initial_reusable_display_name = Standard\n"
                           "media_presets_new_reusable_display_name = Neue Vorgabe\n"}};
const json kWebui = {{"en", "loading = Loading remote\n"}, {"de", "loading = Wird geladen\n"}};

struct L10nHome {
  ContentHome home;
  // Shared by the manifest, both translation sides and the extensions, and raised before each use,
  // so a later publication carries a higher number than an earlier one. After serve() it is 1,
  // publish_both() takes 2 and 3, and the preset test's extensions get 4.
  int published = 0;

  // The host serving the manifest, the translation URLs pointing at it.
  void serve(const std::optional<std::string>& analytics_url = std::nullopt) {
    auto served = home.serve(analytics_url);
    // A failed ASSERT leaves just this helper, not the test that called it; the failure is
    // recorded and the test goes on. It also requires the helper to return void.
    ASSERT_TRUE(served) << served.error().render();
    home.serve_translations();
    auto manifest = home.publish_manifest(
        features::remote_config_manifest::test::document(
            {{"predefined_presets", R"({"video":{"quality":{"type":"high"}},"image":{},"gif":{},"pdf":{}})"},
             {"presets_options", R"({"video":{"sections":[]},"image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})"},
             {"dependencies_sideloaded", R"({"linux-x64":{"executables":[]}})"}}),
        ++published);
    ASSERT_TRUE(manifest) << manifest.error().render();
  }

  // Signs and serves one side's combined file as `text`.
  void publish(const std::string& side, const std::string& text) {
    auto signed_file = home.publish_translations(side, text, ++published);
    ASSERT_TRUE(signed_file) << signed_file.error().render();
  }
  void publish_both() {
    publish("core", kCore.dump());
    // The web UI's texts are published under the side name "react".
    publish("react", kWebui.dump());
  }

  // The program with `lang` as its only locale variable.
  Result<test_support::ChildProcess> start(const std::optional<std::string>& lang) const {
    // LC_ALL and LC_MESSAGES take precedence over LANG, and LANGUAGE can override it for messages.
    // Left as the developer's shell has them, they could decide the locale instead of `lang`, so
    // all three are given no value.
    return home.start({{"QUENLO_TEST_CONFIG", home.config.string()},
                       {"QUENLO_TEST_REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64", codec::base64_encode(home.key->public_pem)},
                       {"LANGUAGE", std::nullopt},
                       {"LC_ALL", std::nullopt},
                       {"LC_MESSAGES", std::nullopt},
                       {"LANG", lang}});
  }

  std::string row(const std::string& table, const std::string& key) const {
    // Values are stored as JSON text and the query ends a row with a newline, so the locale de
    // reads as "de" with its quotes and then a line break. The tests take an empty string to mean
    // that no such row exists.
    return home.query(home.stores_database, "SELECT value FROM " + table + " WHERE key = '" + key + "';");
  }
};

// Waits for the state event that lists `available` (the background task's
// once the remote files are in).
bool wait_for_locales(Running& program, const json& available) {
  // State events with another list are consumed and dropped, and the loop ends with false once
  // wait_event gives up. The limit thus applies to each wait, not to the whole loop. Running this
  // before a locale command also takes the start-up event out of the way, so the next one read is
  // the command's own.
  while (true) {
    auto event = program.client->wait_event(kStateChanged);
    if (!event) return false;
    // Arrays compare in order, so callers must list the locales as the program does, "de" before
    // "en". A braced {"en"} makes an array of one string, not a plain string.
    if (event->at("availableLocales") == available) return true;
  }
}

TEST(L10nE2e, FirstStartOfflineKeepsTheEmbeddedTexts) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  L10nHome h;
  // The manifest is served but no translation file is published for either side, so both fetches
  // have to fail.
  h.serve();
  Running program(h.start("de_DE.UTF-8"), h.home.socket);
  ASSERT_TRUE(program.client);
  ASSERT_TRUE(eventually([&] {
    const std::string err = program.stderr_text();
    return err.find("l10n-initialise-remote-core-translations-error") != std::string::npos &&
           err.find("l10n-initialise-remote-webui-translations-error") != std::string::npos;
  })) << program.stderr_text();
  // The background task still tells the web UI, after both failures.
  auto event = program.client->wait_event(kStateChanged);
  ASSERT_TRUE(event) << program.stderr_text();
  // The system asks for German, but with the embedded texts alone English is the one locale on
  // offer.
  EXPECT_EQ(*event, json({{"locale", "en"}, {"availableLocales", {"en"}}}));

  auto bootstrap = program.call("feature_l10n_get_frontend_bootstrap");
  ASSERT_TRUE(bootstrap.ok) << bootstrap.text;
  // Read from the source tree, so an edit to the English texts needs no change here.
  const std::string embedded = test_support::read_file(std::filesystem::path(QUENLO_SOURCE_DIR) /
                                                       "resources/translations/webui/en.ftl");
  // The raw text is compared, not the parsed value, because parsing would lose the member order.
  // ordered_json keeps the order written here, where plain json would sort the keys. activeFtl is
  // null while the locale and the fallback are both "en".
  EXPECT_EQ(bootstrap.text, nlohmann::ordered_json({{"locale", "en"},
                                                    {"availableLocales", {"en"}},
                                                    {"fallbackLocale", "en"},
                                                    {"fallbackFtl", embedded},
                                                    {"activeFtl", nullptr}})
                                .dump())
      << "five members in order";
  EXPECT_EQ(program.call("feature_l10n_get_locale").text, "\"en\"");
  // Falling back to English is not recorded as a choice.
  EXPECT_EQ(h.row("user_settings", "selected_locale"), "");
  program.stop();
}

TEST(L10nE2e, SystemLocaleChoosesTheBestAvailableMatch) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  L10nHome h;
  h.serve();
  h.publish_both();
  {
    // fr_FR: no French anywhere, nothing stored.
    Running program(h.start("fr_FR.UTF-8"), h.home.socket);
    ASSERT_TRUE(program.client);
    ASSERT_TRUE(wait_for_locales(program, {"de", "en"})) << program.stderr_text();
    EXPECT_EQ(program.call("feature_l10n_get_state").value, json({{"locale", "en"}, {"availableLocales", {"de", "en"}}}));
    // The fallback writes no row, so the second start in this same home still has the system's
    // locale to go by.
    EXPECT_EQ(h.row("user_settings", "selected_locale"), "");
    program.stop();
  }
  {
    // de_AT: de-AT is not there, de is.
    Running program(h.start("de_AT.UTF-8"), h.home.socket);
    ASSERT_TRUE(program.client);
    ASSERT_TRUE(wait_for_locales(program, {"de", "en"})) << program.stderr_text();
    EXPECT_EQ(program.call("feature_l10n_get_locale").text, "\"de\"");
    EXPECT_EQ(h.row("user_settings", "selected_locale"), "\"de\"\n");
    // The matched locale is stored, but marked as not chosen by the user; feature_l10n_set_locale
    // stores true here.
    EXPECT_EQ(h.row("user_settings", "selected_locale_manually_set"), "false\n");
    auto bootstrap = program.call("feature_l10n_get_frontend_bootstrap");
    // With a locale other than the fallback in force, activeFtl carries that locale's whole web UI
    // text.
    EXPECT_EQ(bootstrap.value.at("activeFtl"), kWebui.at("de")) << bootstrap.text;
    program.stop();
  }
}

TEST(L10nE2e, SetLocaleStoresTheCanonicalChoice) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  L10nHome h;
  h.serve();
  h.publish_both();
  // "C" names no language, so the program starts in English and the changes below come from the
  // commands alone.
  Running program(h.start("C"), h.home.socket);
  ASSERT_TRUE(program.client);
  ASSERT_TRUE(wait_for_locales(program, {"de", "en"})) << program.stderr_text();

  // `stored` is the canonical form written to the settings, `in_force` the locale the program then
  // uses. They differ when no translation exists for the choice.
  struct Case {
    std::string given, stored, in_force;
  };
  // "pt_br" is stored as pt-BR although no Portuguese is served, and English stays in force. Blank
  // input is stored as "en". "DE" is lowercased and, being available, takes effect.
  for (const Case& c : {Case{"pt_br", "pt-BR", "en"}, Case{"  ", "en", "en"}, Case{"DE", "de", "de"}}) {
    auto answer = program.call("feature_l10n_set_locale", {{"locale", c.given}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value, json({{"locale", c.in_force}, {"availableLocales", {"de", "en"}}})) << c.given;
    auto event = program.client->wait_event(kStateChanged);
    ASSERT_TRUE(event) << c.given;
    // The event repeats the command's answer, and it comes even when the locale in force did not
    // change, as with "pt_br".
    EXPECT_EQ(*event, answer.value);
    EXPECT_EQ(h.row("user_settings", "selected_locale"), "\"" + c.stored + "\"\n") << c.given;
    EXPECT_EQ(h.row("user_settings", "selected_locale_manually_set"), "true\n") << c.given;
  }
  // "pt_br" got one event only: after the last change there is none left.
  EXPECT_EQ(test_support::failure_message(program.client->wait_event(kStateChanged, std::chrono::milliseconds(200))),
            "no line from the server before the time limit");
  program.stop();
}

TEST(L10nE2e, GermanPresetNamesFollowTheChosenLocale) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  L10nHome h;
  h.serve();
  h.publish_both();
  // The presets exist once the start-up has installed the extensions.
  auto modules = h.home.publish_extensions(QUENLO_MAINROAD_FIXTURES, ++h.published);
  ASSERT_TRUE(modules) << modules.error().render();
  Running program(h.start("C"), h.home.socket);
  ASSERT_TRUE(program.client);
  ASSERT_TRUE(wait_for_locales(program, {"de", "en"})) << program.stderr_text();
  json status;
  // The error status is listed too, so that a failed start-up ends the wait and is shown by the
  // assertion below.
  initialise_until(*program.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
  ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump() << program.stderr_text();
  auto before = program.call("feature_mediapresets_get_reusable_media_presets_state");
  ASSERT_TRUE(before.ok) << before.text;
  ASSERT_TRUE(program.call("feature_l10n_set_locale", {{"locale", "de"}}).ok);
  // Polled, because the rename need not be finished when the set-locale command answers.
  EXPECT_TRUE(eventually([&] {
    auto state = program.call("feature_mediapresets_get_reusable_media_presets_state");
    return state.value.at("items").at(0).at("displayName") == "Standard";
  })) << program.call("feature_mediapresets_get_reusable_media_presets_state").text;
  auto created = program.call("feature_mediapresets_create_reusable_media_presets");
  ASSERT_TRUE(created.ok) << created.text;
  std::vector<std::string> names;
  for (const auto& item : created.value.at("items")) names.push_back(item.at("displayName"));
  // Sorted so that the check does not depend on where the new preset is placed in the list.
  // "Standard" is the start-up preset, renamed, and "Neue Vorgabe" the one just created.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Neue Vorgabe", "Standard"})) << created.text;
  program.stop();
}

// The next "window-title-changed" that names `title`, skipping earlier ones.
bool title_arrives(test_support::IpcClient& client, const std::string& title) {
  // Events with other titles are consumed and dropped, so a title that has been skipped cannot be
  // waited for again on this client. A wait that gives up ends the loop with false.
  while (true) {
    auto event = client.wait_event("window-title-changed");
    if (!event) return false;
    if (*event == title) return true;
  }
}

TEST(L10nE2e, WindowTitlesFollowTheChosenLocale) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  L10nHome h;
  h.serve();
  // kCore holds no window titles, so this test publishes its own core file. Its English part
  // leaves out the main window's title.
  h.publish("core", json({{"en", "app_window_title_settings = Settings\n"},
                          {"de", "app_window_title_main = Quenlo Hauptfenster\napp_window_title_settings = Einstellungen\n"}})
                        .dump());
  h.publish("react", kWebui.dump());
  Running program(h.start("C"), h.home.socket);
  ASSERT_TRUE(program.client);
  ASSERT_TRUE(wait_for_locales(program, {"de", "en"})) << program.stderr_text();
  ASSERT_TRUE(program.call("feature_settings_show_settings_window", {{"page", "general"}}).ok);
  // A second connection attached as "settings" receives that window's title events, while the main
  // window's arrive on program.client.
  auto settings = test_support::IpcClient::connect(h.home.socket);
  ASSERT_TRUE(settings) << settings.error().render();
  ASSERT_TRUE(settings->attach("settings"));

  ASSERT_TRUE(program.call("feature_l10n_set_locale", {{"locale", "de"}}).ok);
  EXPECT_TRUE(title_arrives(*program.client, "Quenlo Hauptfenster")) << program.stderr_text();
  EXPECT_TRUE(title_arrives(*settings, "Einstellungen")) << program.stderr_text();
  // Asks the program for the title it holds, as a check separate from the events the clients
  // received.
  const auto title = [&](const char* label) {
    return program.call("__test_window_state", {{"label", label}}).value.at("title");
  };
  EXPECT_EQ(title("main"), "Quenlo Hauptfenster");
  EXPECT_EQ(title("settings"), "Einstellungen");
  program.stop();
}

TEST(L10nE2e, StoredCopiesSurviveUnchangedAndRefusedFiles) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  L10nHome h;
  h.serve();
  h.publish_both();
  std::string etag;
  std::string content;
  {
    Running program(h.start("C"), h.home.socket);
    ASSERT_TRUE(program.client);
    ASSERT_TRUE(wait_for_locales(program, {"de", "en"})) << program.stderr_text();
    etag = h.row("l10n", "translations_combined_core_signature_etag");
    // The next start waits for a value different from this one. Had it been empty, the first ETag
    // to be stored would already count as a change.
    ASSERT_FALSE(etag.empty());
    content = h.row("l10n", "translations_combined_core");
    EXPECT_EQ(content, kCore.dump() + "\n") << "stored compact";
    program.stop();
  }
  {
    // The same signature under a new ETag: only the ETag is written.
    h.publish("core", kCore.dump());
    Running program(h.start("C"), h.home.socket);
    ASSERT_TRUE(program.client);
    // The new ETag shows that the second file has been dealt with; only then does comparing the
    // content say anything.
    EXPECT_TRUE(eventually(
        [&] { return h.row("l10n", "translations_combined_core_signature_etag") != etag; }));
    EXPECT_EQ(h.row("l10n", "translations_combined_core"), content);
    // The third start must leave this newer ETag in place, so the one from the first start no
    // longer serves.
    etag = h.row("l10n", "translations_combined_core_signature_etag");
    program.stop();
  }
  {
    // A number as a member's value refuses the whole file; the copy stays.
    h.publish("core", R"({"en":"a = b\n","de":1})");
    Running program(h.start("C"), h.home.socket);
    ASSERT_TRUE(program.client);
    // Waits until the file has been refused. Checked any earlier, the two rows would be unchanged
    // simply because nothing had been fetched yet.
    EXPECT_TRUE(eventually([&] {
      return program.stderr_text().find("remote-config-refresh-fallback-error") != std::string::npos;
    })) << program.stderr_text();
    EXPECT_EQ(h.row("l10n", "translations_combined_core"), content);
    EXPECT_EQ(h.row("l10n", "translations_combined_core_signature_etag"), etag);
    program.stop();
  }
}

TEST(L10nE2e, EachSetLocaleIdentifiesTheInstallationAgain) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  test_support::ScriptedServer analytics{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  L10nHome h;
  h.serve(analytics.url("/i/v0/e/"));
  Running program(h.start("C"), h.home.socket);
  ASSERT_TRUE(program.client);
  auto identifies = [&] {
    std::vector<json> out;
    for (const auto& body : bodies(analytics)) {
      // Exceptions are turned off: a body that is not JSON gives a discarded value, which is no
      // object and is skipped.
      auto parsed = json::parse(body, nullptr, false);
      if (parsed.is_object() && parsed.value("event", "") == "$identify") out.push_back(parsed);
    }
    return out;
  };
  // After the localiser step: its state event came.
  ASSERT_TRUE(wait_for_locales(program, {"en"})) << program.stderr_text();
  auto first = program.call("feature_l10n_set_locale", {{"locale", "en"}});
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(eventually([&] { return !identifies().empty(); })) << program.stderr_text();
  // The baseline for the second change: with one identify event so far, the wait below is for
  // exactly two.
  const std::size_t before = identifies().size();
  ASSERT_TRUE(program.call("feature_l10n_set_locale", {{"locale", "de"}}).ok);
  ASSERT_TRUE(eventually([&] { return identifies().size() == before + 1; }));

  // Copied, because identifies() returns a temporary vector that is gone after this statement.
  // `props` and `set` refer into this copy.
  const json event = identifies().back();
  const json& props = event.at("properties");
  const json& set = props.at("$set");
  EXPECT_EQ(set.at("$timestamp"), set.at("timestamp")) << event.dump();
  // One moment fills all three fields: both timestamps in $set and the initial date in $set_once.
  EXPECT_EQ(props.at("$set_once").at("initial_date"), set.at("timestamp")) << event.dump();
  EXPECT_EQ(set.at("device_type"), "Desktop");
  EXPECT_EQ(set.at("selected_locale"), "en") << "no German translation is served";
  EXPECT_FALSE(set.contains("system_locale")) << "LANG=C names no locale";
  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
