// The tray item and the popover panel through the real binary on an X server
// of the test's own with openbox, inside a private session bus where the
// test's own watcher takes the item: one registration, the menu as a tray
// host reads it, the panel's hints and place under the item, a show that
// leaves the focus where it was, the settings entry, a locale change on the
// same item, and the quit entry.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "e2e/content_host.hpp"
#include "e2e/desktop_env.hpp"
#include "platform/fake_watcher.hpp"
#include "platform/keyring_session.hpp"
#include "platform/x_server.hpp"
#include "platform/xembed_tray.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

using nlohmann::json;
using test_support::eventually;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";

struct Desktop {
  test::XServer x{test::WindowManager::openbox};
  ContentHome home;
  Running program;

  Desktop() {
    if (!x.ready()) ADD_FAILURE() << x.error();
    home.args = {"--password-store=basic"};
  }
  void start() { program.launch(home.start(desktop_env(x)), home.socket); }

  // The window's state; an empty object while there is no such window yet.
  json window_state(const std::string& label) {
    json state = program.call("__test_window_state", {{"label", label}}).value;
    return state.is_object() ? state : json::object();
  }
  // Shown and faded in fully (a panel still transparent counts as hidden to
  // a toggle), or hidden.
  bool becomes_shown(const std::string& label, bool shown) {
    return eventually(
        [&] {
          const json state = window_state(label);
          return state.value("shown", !shown) == shown && (!shown || state.value("opacity", 0.0) == 1.0);
        },
        test_support::default_timeout);
  }
  // The X id of the program's toplevel whose role is `label`; empty when none.
  std::string x_window(const std::string& label) const {
    std::istringstream ids(x.run("xdotool search --classname quenlo"));
    for (std::string id; std::getline(ids, id);)
      if (x.run("xprop -id " + id + " WM_WINDOW_ROLE") == "WM_WINDOW_ROLE(STRING) = \"" + label + "\"\n") return id;
    return {};
  }
  // The outer frame's top-left corner as the X server says.
  std::pair<int, int> corner(const std::string& id) const {
    const std::string info = x.run("xwininfo -id " + id);
    std::smatch m;
    const std::regex ax("Absolute upper-left X: +(-?[0-9]+)"), ay("Absolute upper-left Y: +(-?[0-9]+)");
    int cx = -1, cy = -1;
    if (std::regex_search(info, m, ax)) cx = std::stoi(m[1]);
    if (std::regex_search(info, m, ay)) cy = std::stoi(m[1]);
    return {cx, cy};
  }
  int screen_height() const {
    const std::string info = x.run("xwininfo -root");
    std::smatch m;
    return std::regex_search(info, m, std::regex("Height: ([0-9]+)")) ? std::stoi(m[1]) : 0;
  }
};

TEST(PopoverE2e, TheTrayItemLeadsToThePanelTheSettingsAndTheQuit) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  test::FakeWatcher watcher;
  ASSERT_TRUE(watcher.ready()) << watcher.error();
  Desktop d;
  // A compositor, so that the panel fades (the rules hold without one too,
  // where the opacity jumps); it ends with the X server.
  (void)d.x.run("sh -c 'xcompmgr >/dev/null 2>&1 &'");
  d.start();
  ASSERT_TRUE(d.program.client);
  ASSERT_TRUE(eventually([&] { return !watcher.registrations().empty(); }, test_support::default_timeout))
      << d.program.stderr_text();
  const std::string item = watcher.registrations()[0].service;
  const std::string sni = "org.kde.StatusNotifierItem";
  EXPECT_EQ(watcher.property(item, kItemPath, sni, "Id"), "(<'main'>,)");
  EXPECT_EQ(watcher.property(item, kItemPath, sni, "ToolTip"), "(<('', @a(iiay) [], 'Quenlo', '')>,)");
  const auto pixmap = watcher.property(item, kItemPath, sni, "IconPixmap");
  ASSERT_TRUE(pixmap);
  EXPECT_TRUE(pixmap->starts_with("(<[(44, 44, [byte ")) << pixmap->substr(0, 40);

  // The menu: four entries in order, with the configured shortcuts.
  const auto layout = watcher.call(item, kMenuPath, "com.canonical.dbusmenu", "GetLayout", "(0, -1, @as [])");
  ASSERT_TRUE(layout);
  const auto at = [&](const std::string& part) { return layout->find(part); };
  // The name comes isolated for bidirectional text (U+2068, U+2069).
  const std::string quit = R"('Quit \u2068Quenlo\u2069')", show = R"('Show \u2068Quenlo\u2069')";
  ASSERT_NE(at(quit), std::string::npos) << *layout;
  EXPECT_LT(at(quit), at(show)) << *layout;
  EXPECT_LT(at(show), at("'Settings…'")) << *layout;
  EXPECT_LT(at("'Settings…'"), at("'Show app icon'")) << *layout;
  EXPECT_NE(at("[['Control', 'q']]"), std::string::npos) << *layout;
  EXPECT_NE(at("[['Control', 'comma']]"), std::string::npos) << *layout;
  EXPECT_NE(at("[['Control', 'Shift', 'd']]"), std::string::npos) << *layout;

  // The panel: made hidden at start, with a floating panel's hints.
  ASSERT_TRUE(d.program.past_start());
  ASSERT_TRUE(eventually([&] { return d.window_state("main").value("focused", false); }, test_support::default_timeout));
  ASSERT_TRUE(eventually([&] { return d.window_state("popover").contains("shown"); }, test_support::default_timeout));
  EXPECT_EQ(d.window_state("popover").value("shown", true), false);
  ASSERT_TRUE(watcher.call(item, kItemPath, sni, "Activate", "(500, 30)"));
  ASSERT_TRUE(d.becomes_shown("popover", true)) << d.program.stderr_text();
  const std::string panel = d.x_window("popover");
  ASSERT_FALSE(panel.empty());
  EXPECT_TRUE(eventually([&] { return d.corner(panel) == std::pair{500, 32}; }, test_support::default_timeout))
      << d.x.run("xwininfo -id " + panel);
  // Sticky: on every desktop, which openbox writes as the desktop "all".
  std::string hints;
  EXPECT_TRUE(eventually(
      [&] {
        hints = d.x.run("xprop -id " + panel + " _NET_WM_STATE _NET_WM_DESKTOP");
        return hints.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
               (hints.find("_NET_WM_STATE_STICKY") != std::string::npos ||
                hints.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos) &&
               hints.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
      },
      test_support::default_timeout))
      << hints;
  EXPECT_EQ(d.x.run("xprop -id " + panel + " _MOTIF_WM_HINTS"), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0\n");
  EXPECT_EQ(d.window_state("main").value("focused", false), true);
  EXPECT_EQ(d.window_state("popover").value("focused", true), false);

  // A second click hides it; a click at the bottom of the screen shows it above.
  ASSERT_TRUE(watcher.call(item, kItemPath, sni, "Activate", "(500, 30)"));
  ASSERT_TRUE(d.becomes_shown("popover", false));
  const int bottom = d.screen_height() - 1;
  ASSERT_GT(bottom, 200);
  ASSERT_TRUE(watcher.call(item, kItemPath, sni, "Activate", "(500, " + std::to_string(bottom) + ")"));
  ASSERT_TRUE(d.becomes_shown("popover", true));
  EXPECT_TRUE(eventually([&] { return d.corner(panel) == std::pair{500, bottom - 2 - 126}; }, test_support::default_timeout))
      << d.x.run("xwininfo -id " + panel);
  ASSERT_TRUE(watcher.call(item, kItemPath, sni, "Activate", "(500, 30)"));  // same screen: hidden
  ASSERT_TRUE(d.becomes_shown("popover", false));

  // The settings entry opens the settings at their general page.
  ASSERT_TRUE(watcher.call(item, kMenuPath, "com.canonical.dbusmenu", "Event", "(3, 'clicked', <''>, uint32 0)"));
  EXPECT_TRUE(eventually([&] { return d.window_state("settings").value("url", "") == "/settings/general"; },
                         test_support::default_timeout))
      << d.program.stderr_text();

  // A locale change renews the menu on the same item.
  const std::size_t layouts = watcher.layout_signals();
  ASSERT_TRUE(d.program.call("feature_l10n_set_locale", {{"locale", "de"}}).ok);
  EXPECT_TRUE(eventually([&] { return watcher.layout_signals() > layouts; }, test_support::default_timeout));
  EXPECT_EQ(watcher.registrations().size(), 1u);
  EXPECT_EQ(d.program.stderr_text().find("menu-bar-setup-error"), std::string::npos) << d.program.stderr_text();
  EXPECT_EQ(d.program.stderr_text().find("popover-window-create-error"), std::string::npos);

  // Quit: with nothing running the veto lets the exit through.
  ASSERT_TRUE(watcher.call(item, kMenuPath, "com.canonical.dbusmenu", "Event", "(1, 'clicked', <''>, uint32 0)"));
  EXPECT_EQ(d.program.process->wait(), 0) << d.program.stderr_text();
}

// Without a watcher the icon docks in the XEmbed tray, and its click toggles
// the panel under it.
TEST(PopoverE2e, WithoutAWatcherTheIconDocksInTheSystemTrayAndItsClickTogglesThePanel) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  Desktop d;
  test::XembedTray tray(d.x.display(), 600, 0, 200, 24);
  ASSERT_TRUE(tray.ready()) << tray.error();
  d.start();
  ASSERT_TRUE(d.program.client);
  ASSERT_TRUE(eventually([&] { return tray.docked().size() == 1; }, test_support::default_timeout))
      << d.program.stderr_text();
  const std::string tree = d.x.run("xwininfo -tree -id " + std::to_string(tray.window()));
  EXPECT_NE(tree.find("1 child:"), std::string::npos) << tree;
  ASSERT_TRUE(d.program.past_start());
  ASSERT_TRUE(eventually([&] { return d.window_state("popover").contains("shown"); }, test_support::default_timeout));

  // Clicked once the icon has the size it drew itself at (a fresh icon
  // starts at one pixel).
  const std::string icon = std::to_string(tray.docked()[0]);
  const auto height_of = [&](const std::string& id) {
    std::smatch m;
    const std::string info = d.x.run("xwininfo -id " + id);
    return std::regex_search(info, m, std::regex("Height: ([0-9]+)")) ? std::stoi(m[1]) : 0;
  };
  ASSERT_TRUE(eventually([&] { return height_of(icon) > 1; }, test_support::default_timeout));
  const auto [icon_x, icon_y] = d.corner(icon);
  const int icon_height = height_of(icon);
  ASSERT_TRUE(d.x.xdotool("mousemove " + std::to_string(icon_x + 4) + " " + std::to_string(icon_y + 4) + " click 1"));
  ASSERT_TRUE(d.becomes_shown("popover", true)) << d.program.stderr_text();
  const std::string panel = d.x_window("popover");
  EXPECT_TRUE(eventually([&] { return d.corner(panel) == std::pair{icon_x, icon_y + icon_height + 2}; },
                         test_support::default_timeout))
      << d.x.run("xwininfo -id " + panel) << d.x.run("xwininfo -id " + icon);
  ASSERT_TRUE(d.x.xdotool("mousemove " + std::to_string(icon_x + 4) + " " + std::to_string(icon_y + 4) + " click 1"));
  EXPECT_TRUE(d.becomes_shown("popover", false));
}

}  // namespace
}  // namespace quenlo::e2e
