// The web UI's texts follow the locale: a German translation served signed
// from a loopback content host, chosen through feature_l10n_set_locale, reaches
// webui/l10n.js under node on the headless socket and the settings window's
// page on a desktop, without a reload.
#include <gtest/gtest.h>

#include "e2e/webui_desktop.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"

namespace quenlo::e2e {
namespace {

using nlohmann::json;

const std::filesystem::path kFixtures = std::filesystem::path(QUENLO_SOURCE_DIR) / "tests/fixtures/webui-l10n";

// Points `home` at its own host with a manifest and both sides' German
// translations; the German web-UI texts are the fixture's.
void serve_german(ContentHome& home) {
  auto served = home.serve();
  ASSERT_TRUE(served) << served.error().render();
  home.serve_translations();
  auto manifest = home.publish_manifest(
      features::remote_config_manifest::test::document(
          {{"predefined_presets", R"({"video":{"quality":{"type":"high"}},"image":{},"gif":{},"pdf":{}})"},
           {"presets_options", R"({"video":{"sections":[]},"image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})"},
           {"dependencies_sideloaded", R"({"linux-x64":{"executables":[]}})"}}),
      1);
  ASSERT_TRUE(manifest) << manifest.error().render();
  const json core = {{"de", "app_window_title_main = Quenlo\napp_window_title_settings = Einstellungen\n"}};
  const json webui = {{"de", test_support::read_file(kFixtures / "served-de.ftl")}};
  for (const auto& [side, text] : {std::pair{"core", core.dump()}, {"react", webui.dump()}}) {
    auto published = home.publish_translations(side, text, 1);
    ASSERT_TRUE(published) << published.error().render();
  }
}

// No locale from the system: the program starts in English.
Env without_system_locale(Env env = {}) {
  env["LANG"] = "C";
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env[name] = std::nullopt;
  return env;
}

// Until a state event lists German (the background task's, once the remote
// translations are in).
bool german_available(test_support::IpcClient& client) {
  while (true) {
    auto event = client.wait_event("l10n-state-changed");
    if (!event) return false;
    if (event->at("availableLocales") == json({"de", "en"})) return true;
  }
}

TEST(WebUiL10nE2e, TheModuleFollowsTheLocaleOnTheSocket) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ContentHome home;
  serve_german(home);
  ASSERT_FALSE(HasFatalFailure());
  Running program(home.start_with_config(without_system_locale()), home.socket);
  ASSERT_TRUE(program.client);
  ASSERT_TRUE(german_available(*program.client)) << program.stderr_text();
  const auto run = test_support::run_command(std::string(QUENLO_NODE) + " '" + QUENLO_SOURCE_DIR +
                                             "/tests/webui/l10n_socket.mjs' '" + home.socket.string() + "' 2>&1");
  EXPECT_TRUE(run.ok()) << run.output << program.stderr_text();
  program.stop();
}

TEST(WebUiL10nE2e, TheSettingsPageIsRenamedWithoutAReload) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  WebDesktop d;
  ASSERT_TRUE(d.x.ready()) << d.x.error();
  serve_german(d.road.home);
  ASSERT_FALSE(HasFatalFailure());
  d.road.home.args.clear();
  d.road.program.launch(d.road.home.start_with_config(without_system_locale(desktop_env(d.x))), d.road.home.socket);
  ASSERT_TRUE(d.road.client);
  ASSERT_TRUE(german_available(*d.road.client)) << d.log();
  ASSERT_TRUE(d.call("feature_settings_show_settings_window", {{"page", "general"}}).ok);
  ASSERT_TRUE(d.page_ready("settings", "/settings/general")) << d.log();

  // What the page shows: the side list, its name, the heading, the language
  // and the title; and whether the page is still the one it was.
  const std::string seen = R"(
    const nav = document.querySelector('nav.settings-nav');
    const probe = document.getElementById('l10n-probe');
    return {
      probe: probe && [probe.textContent, probe.children.length, probe.getAttribute('title'),
                       probe.hasAttribute('onclick'), probe.hasAttribute('style')],
      links: [...nav.querySelectorAll('a')].map((a) => a.textContent),
      nav: nav.getAttribute('aria-label'),
      heading: document.querySelector('h1').textContent,
      lang: document.documentElement.lang,
      title: document.title,
      marker: window.__l10nMarker ?? null,
    };
  )";
  const json english = {
      {"links",
       {"General", "Compression", "Jobs history", "Main window", "Popover", "Extensions", "Automation",
        "Software update", "About"}},
      {"nav", "Settings pages"},
      {"heading", "General"},
      {"lang", "en"},
      {"marker", nullptr},
      {"probe", {"l10n-probe", 1, nullptr, false, false}}};
  // The first title may be the page's own, before the core names the window.
  const auto untitled = [&] {
    json shown = d.eval(seen, "settings").value;
    if (shown.is_object()) shown.erase("title");
    return shown;
  };
  // An element of the test's own: a message only German has, and a child
  // element beside its text.
  ASSERT_TRUE(d.eval(R"(
    const { h } = await import('/dom.js');
    document.body.append(h('span', { id: 'l10n-probe', l10n: 'l10n-probe' }, h('i', { class: 'icon' })));
    return true;
  )", "settings").ok);
  ASSERT_TRUE(test_support::eventually([&] { return untitled() == english; }, test_support::default_timeout))
      << untitled();
  ASSERT_TRUE(d.eval("window.__l10nMarker = 'same page'; return true", "settings").ok);

  ASSERT_TRUE(d.call("feature_l10n_set_locale", {{"locale", "de"}}).ok);
  const json german = {
      {"links",
       {"Allgemein", "Komprimierung", "Auftragsverlauf", "Hauptfenster", "Popover", "Erweiterungen", "Automatisierung",
        "Softwareaktualisierung", "Über"}},
      {"nav", "Einstellungsseiten"},
      {"heading", "Allgemein"},
      {"lang", "de"},
      {"title", "Einstellungen"},
      {"marker", "same page"},
      {"probe", {"Probe", 1, "Titel", false, false}}};
  EXPECT_TRUE(test_support::eventually([&] { return d.eval(seen, "settings").value == german; },
                                       test_support::default_timeout))
      << d.eval(seen, "settings").text;
  EXPECT_EQ(d.call("__test_window_state", {{"label", "settings"}}).value.at("title"), "Einstellungen");
  EXPECT_EQ(d.diagnostics("settings"), (json{{"violations", json::array()}, {"errors", json::array()}}));
  d.road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
