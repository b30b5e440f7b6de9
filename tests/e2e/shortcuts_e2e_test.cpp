// The global shortcuts through the real binary: set as the web UI sets them,
// on an X server of the test's own, with xdotool pressing the keys and a
// second X client standing for another program; and without any display.
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "e2e/private_home.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/keyring_session.hpp"
#include "platform/x_server.hpp"
#include "support/command.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSetMain = "feature_usersettings_set_show_main_window_shortcut";
constexpr const char* kSetPopover = "feature_usersettings_set_show_popover_shortcut";
constexpr const char* kSetToggle = "feature_usersettings_set_toggle_main_window_always_on_top_shortcut";
constexpr const char* kGetToggle = "feature_usersettings_get_toggle_main_window_always_on_top_shortcut";
constexpr const char* kOnTop = "feature_usersettings_get_main_window_always_on_top_enabled";
constexpr const char* kPopoverMissing = "global-shortcut-popover-toggle-error";

json ok(const test_support::Answer& answer) { return answer.ok ? answer.value : json{{"rejected", answer.value}}; }

// Whether the popover's panel is on screen, once it is as asked.
template <class Program>
bool popover_becomes(Program& program, bool shown) {
  return eventually(
      [&] {
        const json state = program.call("__test_window_state", {{"label", "popover"}}).value;
        return state.is_object() && state.value("shown", !shown) == shown;
      },
      test_support::default_timeout);
}

// The start-up has passed the shortcut registrations: a later step has made its folder.
bool started_up(const PrivateHome& home) {
  return eventually([&] { return fs::is_directory(home.cache / "macos-temporary-items-screencaptureui"); },
                    test_support::default_timeout);
}

std::string stored(const PrivateHome& home, const std::string& key) {
  return home.query(home.stores_database, "SELECT value FROM user_settings WHERE key = '" + key + "';");
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The server drops an ended client's grabs when it notices the client is
// gone: wait until another client can take each combination, and let it go.
bool released(const test::XServer& x, std::initializer_list<const char*> combinations) {
  bool all = true;
  for (const char* combination : combinations) {
    const bool free = eventually(
        [&] {
          test::XClient other(x.display());
          if (!other.grab(combination)) return false;
          other.ungrab(combination);
          return true;
        },
        test_support::default_timeout);
    EXPECT_TRUE(free) << combination << " is still held";
    all = free && all;
  }
  return all;
}

// The program on the test's X server, started up.
struct OnDisplay {
  test::XServer x;
  PrivateHome home;
  std::optional<Running> program;

  bool start() {
    if (!x.ready()) {
      ADD_FAILURE() << x.error();
      return false;
    }
    program.emplace(home, Env{{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", std::nullopt}});
    if (!program->client) return false;
    EXPECT_TRUE(started_up(home)) << program->stderr_text();
    return true;
  }
  bool on_top() { return program->call(kOnTop).value == true; }
  // Presses `keys` and waits until always on top reads `expected`.
  bool toggles_to(const std::string& keys, bool expected) {
    EXPECT_TRUE(x.xdotool("key " + keys));
    return eventually([&] { return on_top() == expected; }, test_support::default_timeout);
  }
};

TEST(GlobalShortcutsE2e, ATakenCombinationIsRefusedAndOnlyPressesAct) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  OnDisplay run;
  ASSERT_TRUE(run.start());
  auto& program = *run.program;

  EXPECT_EQ(ok(program.call(kSetToggle, {{"shortcut", "ctrl+alt+k"}})), "Ctrl+Alt+K");
  EXPECT_EQ(stored(run.home, "toggle_main_window_always_on_top_shortcut"), "\"Ctrl+Alt+K\"\n");
  EXPECT_EQ(ok(program.call(kGetToggle)), "Ctrl+Alt+K");
  EXPECT_TRUE(run.toggles_to("ctrl+alt+k", true));
  EXPECT_TRUE(run.toggles_to("ctrl+alt+k", false));

  // Held by this program for another action, or by another program.
  const auto same = program.call(kSetPopover, {{"shortcut", "Control+Option+KeyK"}});
  EXPECT_TRUE(same.error().starts_with("show-popover-shortcut-register\n")) << same.text;
  test::XClient other(run.x.display());
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.grab("ctrl+alt+g"));
  const auto taken = program.call(kSetPopover, {{"shortcut", "ctrl+alt+g"}});
  EXPECT_TRUE(taken.error().starts_with("show-popover-shortcut-register\n")) << taken.text;
  EXPECT_EQ(stored(run.home, "show_popover_shortcut"), "");
  EXPECT_TRUE(run.toggles_to("ctrl+alt+k", true));

  // The popover's press shows the panel once: a repeat of the held key and
  // a release alone do not act; the toggle's press after them orders the look.
  EXPECT_EQ(ok(program.call(kSetPopover, {{"shortcut", "ctrl+alt+p"}})), "Ctrl+Alt+P");
  ASSERT_TRUE(run.x.xdotool("keydown ctrl+alt+p"));
  ASSERT_TRUE(run.x.xdotool("keydown p"));
  ASSERT_TRUE(run.x.xdotool("keyup ctrl+alt+p"));
  ASSERT_TRUE(run.x.xdotool("keyup ctrl+alt+p"));
  EXPECT_TRUE(run.toggles_to("ctrl+alt+k", false));
  EXPECT_TRUE(popover_becomes(program, true));
  EXPECT_EQ(count(program.stderr_text(), kPopoverMissing), 0U) << program.stderr_text();

  // Blanks clear it: the keys are free for others, and null is stored.
  EXPECT_EQ(ok(program.call(kSetToggle, {{"shortcut", "   "}})), nullptr);
  EXPECT_EQ(stored(run.home, "toggle_main_window_always_on_top_shortcut"), "null\n");
  EXPECT_TRUE(other.grab("ctrl+alt+k"));
  EXPECT_EQ(ok(program.call(kSetPopover, {{"shortcut", nullptr}})), nullptr);
  EXPECT_TRUE(other.grab("ctrl+alt+p"));
  program.stop();
}

TEST(GlobalShortcutsE2e, ConcurrentSetsOfOneActionLeaveOnlyTheStoredCombinationHeld) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  OnDisplay run;
  ASSERT_TRUE(run.start());
  auto& program = *run.program;

  std::vector<std::string> combinations;
  std::string lines;
  for (char key = 'a'; key < 'a' + 20; ++key) {
    combinations.push_back(std::string("ctrl+shift+") + key);
    json request{{"id", 1000 + key},
                 {"window", "main"},
                 {"cmd", kSetToggle},
                 {"args", {{"shortcut", combinations.back()}}}};
    lines += request.dump() + "\n";
  }
  ASSERT_TRUE(program.client->send_bytes(lines));
  for (std::size_t i = 0; i < combinations.size(); ++i) {
    auto answer = program.client->next_answer();
    ASSERT_TRUE(answer) << answer.error().render();
    EXPECT_TRUE(answer->contains("ok")) << *answer;
  }
  const json kept = ok(program.call(kGetToggle));
  ASSERT_TRUE(kept.is_string()) << kept;
  test::XClient other(run.x.display());
  ASSERT_TRUE(other.connected());
  std::size_t held = 0;
  for (const std::string& combination : combinations) {
    const bool ours = !other.grab(combination);
    held += ours;
    EXPECT_EQ(ours, platform::parse_shortcut(combination).value().text() == kept.get<std::string>()) << combination;
  }
  EXPECT_EQ(held, 1U);
  program.stop();
}

TEST(GlobalShortcutsE2e, StoredShortcutsActAfterARestartAndABadOneStaysOut) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  OnDisplay run;
  ASSERT_TRUE(run.start());
  EXPECT_EQ(ok(run.program->call(kSetMain, {{"shortcut", "ctrl+alt+m"}})), "Ctrl+Alt+M");
  EXPECT_EQ(ok(run.program->call(kSetPopover, {{"shortcut", "ctrl+alt+p"}})), "Ctrl+Alt+P");
  EXPECT_EQ(ok(run.program->call(kSetToggle, {{"shortcut", "ctrl+alt+k"}})), "Ctrl+Alt+K");
  run.program->stop();
  run.program.reset();

  // The first run's grabs went with it: the keys are free until the next start.
  EXPECT_TRUE(released(run.x, {"ctrl+alt+m", "ctrl+alt+p", "ctrl+alt+k"}));
  fs::remove_all(run.home.cache / "macos-temporary-items-screencaptureui");
  ASSERT_TRUE(run.start());
  test::XClient other(run.x.display());
  ASSERT_TRUE(other.connected());
  EXPECT_FALSE(other.grab("ctrl+alt+m"));
  EXPECT_FALSE(other.grab("ctrl+alt+p"));
  EXPECT_TRUE(run.toggles_to("ctrl+alt+k", true));
  run.program->stop();
  run.program.reset();
  EXPECT_TRUE(released(run.x, {"ctrl+alt+m", "ctrl+alt+p", "ctrl+alt+k"}));

  // A text that no longer parses: that action alone has no shortcut.
  run.home.query(run.home.stores_database,
                 "UPDATE user_settings SET value = '\"Ctrl+Foo\"' WHERE key = "
                 "'toggle_main_window_always_on_top_shortcut';");
  fs::remove_all(run.home.cache / "macos-temporary-items-screencaptureui");
  ASSERT_TRUE(run.start());
  auto& program = *run.program;
  EXPECT_TRUE(program.process->wait_for_stderr("toggle-main-window-always-on-top-shortcut-init-error"))
      << program.stderr_text();
  EXPECT_EQ(ok(program.call(kGetToggle)), "Ctrl+Foo");
  EXPECT_FALSE(other.grab("ctrl+alt+m"));
  EXPECT_TRUE(other.grab("ctrl+alt+k"));
  // The main window's press shows the window there is, which reports
  // nothing; the popover's press after it orders the look.
  ASSERT_TRUE(run.x.xdotool("key ctrl+alt+m"));
  ASSERT_TRUE(run.x.xdotool("key ctrl+alt+p"));
  EXPECT_TRUE(popover_becomes(program, true)) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find("window-show-main"), std::string::npos) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find("show-main-window-shortcut-init-error"), std::string::npos);
  EXPECT_EQ(program.stderr_text().find("show-popover-shortcut-init-error"), std::string::npos);
  program.stop();
}

// The main window as the start and the shortcut make it: shown at start
// unless the user says otherwise, then made by the shortcut, in front and,
// as stored, above the others.
TEST(GlobalShortcutsE2e, TheMainWindowShortcutMakesTheWindowTheStartLeftOut) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  OnDisplay run;
  ASSERT_TRUE(run.start());
  const auto main_window = [&run] { return run.program->call("__test_window_state", {{"label", "main"}}).value; };
  json shown = main_window();
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  EXPECT_EQ(shown.at("shown"), true);
  EXPECT_EQ(shown.at("keep_above"), false);
  // Titled once the texts are in.
  EXPECT_TRUE(eventually([&] { return main_window().at("title") == "Quenlo"; }, test_support::default_timeout))
      << main_window().dump();
  EXPECT_EQ(ok(run.program->call("feature_usersettings_set_show_main_window_on_startup_enabled", {{"enabled", false}})),
            false);
  EXPECT_EQ(ok(run.program->call("feature_usersettings_set_main_window_always_on_top_enabled", {{"enabled", true}})),
            true);
  EXPECT_EQ(main_window().at("keep_above"), true);
  EXPECT_EQ(ok(run.program->call(kSetMain, {{"shortcut", "ctrl+alt+m"}})), "Ctrl+Alt+M");
  run.program->stop();
  run.program.reset();
  EXPECT_TRUE(released(run.x, {"ctrl+alt+m"}));

  fs::remove_all(run.home.cache / "macos-temporary-items-screencaptureui");
  ASSERT_TRUE(run.start());
  // The start has passed the main window's step: it made none.
  EXPECT_EQ(main_window(), nullptr);
  ASSERT_TRUE(run.x.xdotool("key ctrl+alt+m"));
  json made;
  EXPECT_TRUE(eventually(
      [&] {
        made = main_window();
        return made.is_object() && made.at("keep_above") == true;
      },
      test_support::default_timeout))
      << made.dump() << run.program->stderr_text();
  EXPECT_EQ(made.at("shown"), true);
  EXPECT_EQ(made.at("focused"), true);
  EXPECT_EQ(made.at("size"), json({{"width", 880}, {"height", 740}}));
  EXPECT_EQ(run.program->stderr_text().find("window-show-main"), std::string::npos) << run.program->stderr_text();
  run.program->stop();
}

TEST(GlobalShortcutsE2e, WithoutADisplayNothingIsRegisteredOrStoredAndTheStartGoesOn) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  const Env no_display{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  {
    Running program(home, no_display);
    ASSERT_TRUE(program.client);
    EXPECT_TRUE(started_up(home)) << program.stderr_text();
    const auto refused = program.call(kSetMain, {{"shortcut", "ctrl+alt+m"}});
    EXPECT_EQ(refused.error(),
              "show-main-window-shortcut-register\n\nCaused by:\n    global-shortcuts-unavailable without a display "
              "(DISPLAY is not set)");
    EXPECT_EQ(home.query(home.stores_database, "SELECT count(*) FROM user_settings WHERE key = 'show_main_window_shortcut';"),
              "0\n");
    EXPECT_TRUE(program.process->wait_for_stderr("show-main-window-shortcut-update-error")) << program.stderr_text();
    program.stop();
  }
  home.query(home.stores_database,
             "INSERT INTO user_settings VALUES ('show_main_window_shortcut', '\"Ctrl+Alt+M\"'), "
             "('show_popover_shortcut', '\"Ctrl+Alt+P\"'), ('toggle_main_window_always_on_top_shortcut', "
             "'\"Ctrl+Alt+K\"');");
  fs::remove_all(home.cache / "macos-temporary-items-screencaptureui");
  Running program(home, no_display);
  ASSERT_TRUE(program.client);
  EXPECT_TRUE(started_up(home)) << program.stderr_text();
  for (const char* id : {"show-main-window-shortcut-init-error", "show-popover-shortcut-init-error",
                         "toggle-main-window-always-on-top-shortcut-init-error"})
    EXPECT_NE(program.stderr_text().find(id), std::string::npos) << id << "\n" << program.stderr_text();
  EXPECT_EQ(ok(program.call(kGetToggle)), "Ctrl+Alt+K");
  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
