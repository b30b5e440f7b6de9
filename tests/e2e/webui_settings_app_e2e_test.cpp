// The general, main-window, popover and automation settings pages: their
// form models against the headless program (node), and the pages themselves
// in the desktop program's settings window, driven as a user would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/webui_desktop.hpp"
#include "platform/fake_notifications.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json kClean{{"violations", json::array()}, {"errors", json::array()}};

// Helpers for the page, put before every script: the control of a row
// marked data-setting, and a change made as the user makes it.
const std::string kHelpers = R"JS(
  const row = (name) => document.querySelector(`[data-setting="${name}"]`);
  const control = (name, selector = 'input, select, textarea') => row(name).querySelector(selector);
  const change = (name, value, selector) => {
    const c = control(name, selector);
    if (c.type === 'checkbox') c.checked = value; else c.value = value;
    c.dispatchEvent(new Event('change'));
  };
  const notice = (name) => row(name).textContent.includes('Not available in this version yet.');
  // The page's controls that a screen reader would find without a name.
  const unnamed = () =>
    [...document.querySelectorAll('.settings-body :is(input, select, textarea, button, summary)')]
      .filter((c) => !c.hidden)
      .filter((c) => {
        if (c.matches('button, summary')) return c.textContent.trim() === '';
        if ([...(c.labels ?? [])].some((l) => l.textContent.trim())) return false;
        const by = (c.getAttribute('aria-labelledby') ?? '').split(/\s+/);
        return !by.some((id) => document.getElementById(id)?.textContent.trim());
      })
      .map((c) => c.outerHTML.slice(0, 120));
)JS";

TEST(WebUiSettingsAppForms, PassTheirTableAgainstTheHeadlessProgram) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  MainRoad road;
  road.start();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path missing = road.home.tmp.path() / "not-there";
  const auto ran = test_support::run_command("'" + std::string(QUENLO_NODE) + "' '" + QUENLO_SOURCE_DIR +
                                             "/tests/webui/settings_app_forms.mjs' '" + road.home.socket.string() +
                                             "' '" + road.clips.string() + "' '" + missing.string() + "' 2>&1");
  EXPECT_TRUE(ran.ok()) << ran.output << " (node " << QUENLO_NODE << ")";
  road.stop();
}

// The desktop and the settings window's page; made inside the private session.
struct Pages {
  WebDesktop d;

  json eval(const std::string& body) {
    const auto answer = d.eval(kHelpers + body, "settings");
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }

  json get(std::string_view cmd, const json& args = json::object()) {
    const auto answer = d.call(cmd, args);
    return answer.ok ? answer.value : json{{"rejected", answer.value}};
  }

  bool reads(std::string_view cmd, const json& args, const json& expected) {
    return test_support::eventually([&] { return get(cmd, args) == expected; }, test_support::default_timeout,
                                    std::chrono::milliseconds(100));
  }

  bool shows(const std::string& body) {
    return test_support::eventually([&] { return eval(body) == json(true); }, test_support::default_timeout,
                                    std::chrono::milliseconds(100));
  }

  void open(const std::string& page) {
    ASSERT_TRUE(d.call("feature_settings_show_settings_window", {{"page", page}}).ok);
    ASSERT_TRUE(d.page_ready("settings", "/settings/" + page)) << d.log();
  }
};

#define OPEN(page)   \
  p.open(page);      \
  ASSERT_FALSE(HasFatalFailure())

TEST(WebUiSettingsAppE2e, GeneralMainWindowAndPopoverPagesWriteReadAndFollowTheCore) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  // The notifications mode is kept only where a notification server answers.
  test::FakeNotifications notifications;
  ASSERT_TRUE(notifications.ready()) << notifications.error();
  Pages p;
  WebDesktop& d = p.d;
  d.start();
  ASSERT_FALSE(HasFatalFailure());

  OPEN("general");
  EXPECT_EQ(d.diagnostics("settings"), kClean);
  EXPECT_EQ(p.eval("return unnamed();"), json::array());
  p.eval("change('concurrency-video', '3');");
  EXPECT_TRUE(p.reads("feature_usersettings_get_concurrent_jobs", {{"mediaType", "video"}}, 3));
  // The dock icon's switch writes through its command.
  EXPECT_EQ(p.eval("return [control('dock-icon').disabled, notice('dock-icon')];"), json({false, false}));
  p.eval("control('dock-icon').click();");
  EXPECT_TRUE(p.reads("feature_dockicon_get_show_dock_icon", json::object(), false));
  // A change through the socket reaches the open page by its event.
  ASSERT_TRUE(d.call("feature_medianotifications_set_mode", {{"mode", "always"}}).ok);
  EXPECT_TRUE(p.shows("return control('notifications').value === 'always';"));
  // Removing all data asks first; cancelling leaves the page as it was.
  EXPECT_EQ(p.eval(R"JS(
    const buttons = row('remove-all-data').querySelectorAll('button');
    buttons[0].click();
    const asked = !row('remove-all-data').querySelector('.confirm-box').hidden;
    const focused = document.activeElement === buttons[2];
    buttons[2].click();
    return [asked, focused, row('remove-all-data').querySelector('.confirm-box').hidden];
  )JS"),
            json({true, true, true}));

  OPEN("main-window");
  EXPECT_EQ(d.diagnostics("settings"), kClean);
  EXPECT_EQ(p.eval("return unnamed();"), json::array());
  p.eval("change('start-shown', false);");
  EXPECT_TRUE(p.reads("feature_usersettings_get_show_main_window_on_startup_enabled", json::object(), false));
  p.eval("change('drop-depth', 'limited', 'select');");
  EXPECT_TRUE(p.reads("feature_usersettings_get_drop_directories_depth", json::object(),
                    {{"type", "limited"}, {"depth", 1}}));
  // A shortcut the core cannot read shows its reason and stores nothing.
  p.eval("change('show-shortcut', 'Ctrl+Nope');");
  EXPECT_TRUE(p.shows("return row('show-shortcut').querySelector('.field-error').textContent.includes('unknown key');"));
  EXPECT_EQ(p.get("feature_usersettings_get_show_main_window_shortcut"), nullptr);

  OPEN("popover");
  EXPECT_EQ(d.diagnostics("settings"), kClean);
  EXPECT_EQ(p.eval("return unnamed();"), json::array());
  p.eval("change('auto-show', false);");
  EXPECT_TRUE(p.reads("feature_usersettings_get_popover_auto_show_enabled", json::object(), false));
  p.eval("change('auto-hide-timeout', '2.5');");
  EXPECT_TRUE(p.reads("feature_usersettings_get_popover_auto_hide_timeout_ms", json::object(), 2500));
  p.eval("change('require-alt', true);");
  EXPECT_TRUE(p.reads("feature_usersettings_get_require_option_to_show_dropzone", json::object(), true));
  EXPECT_EQ(d.diagnostics("settings"), kClean);
  d.road.stop();
}

TEST(WebUiSettingsAppE2e, AutomationPageRefusesAMissingFolderAndFollowsTheCore) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  Pages p;
  WebDesktop& d = p.d;
  d.start();
  ASSERT_FALSE(HasFatalFailure());
  OPEN("automation");
  EXPECT_EQ(d.diagnostics("settings"), kClean);

  // A folder that does not exist: the core's reason, and the list stays.
  const std::string missing = (d.road.home.tmp.path() / "not-there").string();
  p.eval("control('watch-add', 'input').value = " + json(missing).dump() +
       "; row('watch-add').querySelector('button').click();");
  EXPECT_TRUE(p.shows("return row('watch-add').querySelector('.field-error').textContent.includes(" +
                    json("Path does not exist: '" + missing + "'").dump() + ");"));
  EXPECT_EQ(p.get("feature_usersettings_get_watch_directories"), json::array());

  // A change through the socket shows in the open page's list.
  const std::string clips = d.road.clips.string();
  ASSERT_TRUE(d.call("feature_usersettings_set_watch_directories", {{"directories", {clips}}}).ok);
  EXPECT_TRUE(p.shows("return [...row('watch-list').querySelectorAll('.directory-path')].map((e) => e.textContent)"
                    ".join('|') === " + json(clips).dump() + ";"));

  // The folder's own settings: opened, changed, told apart from the preset.
  p.eval("row('watch-list').querySelector('details').open = true;");
  EXPECT_TRUE(p.shows("return row('watch-list').querySelectorAll('.directory-fields select').length === 3;"));
  p.eval(R"JS(
    const select = [...row('watch-list').querySelectorAll('.directory-fields select')]
      .find((s) => [...s.options].some((o) => o.value === 'moveToTrash'));
    select.value = 'moveToTrash';
    select.dispatchEvent(new Event('change'));
  )JS");
  EXPECT_TRUE(p.reads("feature_watchdirectories_get_input_file_behaviour", {{"directory", clips}},
                    {{"type", "moveToTrash"}}));
  // Every control, the folder's own included, has a name.
  EXPECT_EQ(p.eval("return unnamed();"), json::array());
  EXPECT_TRUE(p.shows("return row('watch-list').textContent.includes('This folder has settings of its own.');"));

  // The HTTP API switch restarts the server; the shown address follows it.
  p.eval("change('http-api', true);");
  EXPECT_TRUE(p.reads("feature_usersettings_get_embedded_webserver_http_api_enabled", json::object(), true));
  // The restart may still be under way: the page and the core agree once it is done.
  EXPECT_TRUE(test_support::eventually(
      [&] {
        const json shared = p.get("feature_sharedstate_get_shared_state");
        return p.eval("return row('server-address').textContent.includes(" +
                      json(shared.value("embedded_web_server_url", "?")).dump() + ");") == json(true);
      },
      test_support::default_timeout, std::chrono::milliseconds(100)));

  // Copying the secret and the clipboard's switch have their commands.
  EXPECT_EQ(p.eval(R"JS(
    const copy = [...row('secret').querySelectorAll('button')].find((b) => b.textContent === 'Copy');
    return [copy.disabled, row('secret').textContent.includes('Copying is not available in this version yet.'),
            control('clipboard').disabled, notice('clipboard')];
  )JS"),
            json({false, false, false, false}));
  EXPECT_EQ(d.diagnostics("settings"), kClean);
  d.road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
