// The tray item on a private session bus, as a tray host sees it: one
// registration with the test's watcher, the item's properties, the menu's
// layout with its shortcuts, clicks and activations heard, and new texts on
// the same paths without a second registration.
#include "shell/gtk/status_notifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/fake_watcher.hpp"
#include "platform/keyring_session.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::shell::gtk {
namespace {

using test_support::eventually;

// Records what the item calls back, under one mutex because the calls may come from another
// thread. The callbacks capture `this`, so a Heard must be declared before the StatusNotifier that
// uses it and so outlive it.
struct Heard {
  std::mutex mutex;
  // Empty until the registration has an outcome; false means that it was not taken, which a plain
  // bool could not tell from no answer yet.
  std::optional<bool> registered;
  std::vector<std::string> chosen;
  std::vector<std::pair<int, int>> activations;

  StatusNotifier::Callbacks callbacks() {
    return {
        .registered = [this](bool ok) { std::lock_guard lock(mutex); registered = ok; },
        .activated = [this](std::int32_t x, std::int32_t y) { std::lock_guard lock(mutex); activations.emplace_back(x, y); },
        .chosen = [this](std::string id) { std::lock_guard lock(mutex); chosen.push_back(std::move(id)); },
    };
  }
  template <class F>
  bool eventually_holds(F f) {
    // `f` runs with the mutex held, so it reads the fields directly and must not lock the mutex
    // itself. The lock is released between tries, which lets the callbacks in.
    return eventually([&] { std::lock_guard lock(mutex); return f(); }, test_support::default_timeout);
  }
};

// The order matters: the menu numbers its entries from 1 in this order, so the event sent to item
// 3 below must choose `settings`. The labels are also searched for in this order.
std::vector<TrayMenuEntry> entries(const std::string& quit_label) {
  return {{"quit", quit_label, "CmdOrCtrl+Q"},
          {"show_main_window", "Show Quenlo", ""},
          {"settings", "Settings…", "CmdOrCtrl+,"},
          {"dock_visibility", "Show app icon", "CmdOrCtrl+Shift+D"}};
}

// Two pixels in one row as RGBA bytes: red at alpha 128, then opaque blue. The colours and alphas
// differ so that a wrong byte order shows: the first must leave the item as 80 ff 00 00, the
// second as ff 00 00 ff.
TrayIcon two_pixels() { return TrayIcon{2, 1, {255, 0, 0, 128, 0, 0, 255, 255}}; }

// Modifiers come first in the order given, a letter becomes lower case and a comma is spelled by
// name. An accelerator that cannot be translated whole gives nullopt and not a partial list, so a
// wrong shortcut is never shown.
TEST(StatusNotifierShortcut, TranslatesConfiguredAcceleratorsIntoDbusmenuKeys) {
  struct Case {
    const char* accelerator;
    std::optional<std::vector<std::string>> keys;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Q", std::vector<std::string>{"Control", "q"}},
      {"CmdOrCtrl+,", std::vector<std::string>{"Control", "comma"}},
      {"CmdOrCtrl+Shift+D", std::vector<std::string>{"Control", "Shift", "d"}},
      {"Alt+F4", std::vector<std::string>{"Alt", "F4"}},
      {"", std::nullopt},
      {"Q", std::vector<std::string>{"q"}},
      {"Hyper+Q", std::nullopt},      // a modifier nobody names
      {"Ctrl+Ctrl+Q", std::nullopt},  // twice
      {"Ctrl++", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Ctrl+F99", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dbusmenu_shortcut(c.accelerator), c.keys) << c.accelerator;
}

TEST(StatusNotifier, RegistersOnceAndAnswersAsATrayHostExpects) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  test::FakeWatcher watcher;
  ASSERT_TRUE(watcher.ready()) << watcher.error();
  Heard heard;
  StatusNotifier item(heard.callbacks());
  ASSERT_TRUE(item.start("main", two_pixels(), "Quenlo", entries("Quit Quenlo")));
  // start() returning true does not yet say that the watcher took the item; that comes later
  // through the `registered` callback.
  ASSERT_TRUE(heard.eventually_holds([&] { return heard.registered.has_value(); }));
  EXPECT_EQ(heard.registered, true);
  const auto registered = watcher.registrations();
  ASSERT_EQ(registered.size(), 1u);
  const std::string name = item.bus_name();
  // The watcher must have been given the same bus name that the item reports, as all calls below
  // are addressed to it.
  EXPECT_EQ(registered[0].service, name);
  EXPECT_TRUE(name.starts_with("org.kde.StatusNotifierItem-")) << name;

  const std::string path = StatusNotifier::kItemPath;
  const std::string sni = "org.kde.StatusNotifierItem";
  // Properties come back as printed GVariants, a tuple holding one variant, so the expected texts
  // carry the `(<...>,)` around the value.
  EXPECT_EQ(watcher.property(name, path, sni, "Id"), "(<'main'>,)");
  EXPECT_EQ(watcher.property(name, path, sni, "ItemIsMenu"), "(<false>,)");
  EXPECT_EQ(watcher.property(name, path, sni, "ToolTip"), "(<('', @a(iiay) [], 'Quenlo', '')>,)");
  EXPECT_EQ(watcher.property(name, path, sni, "Menu"), "(<objectpath '/StatusNotifierItem/Menu'>,)");
  // ARGB in network order.
  EXPECT_EQ(watcher.property(name, path, sni, "IconPixmap"), "(<[(2, 1, [byte 0x80, 0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff])]>,)");

  const std::string menu = StatusNotifier::kMenuPath;
  const std::string dbusmenu = "com.canonical.dbusmenu";
  // Asks for the root item 0, with depth -1 for all levels and an empty name list for all
  // properties.
  const auto layout = watcher.call(name, menu, dbusmenu, "GetLayout", "(0, -1, @as [])");
  ASSERT_TRUE(layout);
  const auto at = [&](const std::string& part) { return layout->find(part); };
  ASSERT_NE(at("'Quit Quenlo'"), std::string::npos) << *layout;
  EXPECT_LT(at("'Quit Quenlo'"), at("'Show Quenlo'"));
  EXPECT_LT(at("'Show Quenlo'"), at("'Settings…'"));
  EXPECT_LT(at("'Settings…'"), at("'Show app icon'"));
  EXPECT_NE(at("'shortcut': <[['Control', 'q']]>"), std::string::npos) << *layout;
  EXPECT_NE(at("'shortcut': <[['Control', 'comma']]>"), std::string::npos) << *layout;
  EXPECT_NE(at("'shortcut': <[['Control', 'Shift', 'd']]>"), std::string::npos) << *layout;

  // A click on the third entry, a bad id, and an activation at a point.
  EXPECT_TRUE(watcher.call(name, menu, dbusmenu, "Event", "(3, 'clicked', <''>, uint32 0)"));
  std::string failure;
  EXPECT_FALSE(watcher.call(name, menu, dbusmenu, "Event", "(99, 'clicked', <''>, uint32 0)", &failure));
  EXPECT_NE(failure.find("no such item"), std::string::npos) << failure;
  // An event other than `clicked` is answered without an error but chooses nothing, so `quit` must
  // not turn up in `chosen` below.
  EXPECT_TRUE(watcher.call(name, menu, dbusmenu, "Event", "(1, 'hovered', <''>, uint32 0)"));
  EXPECT_TRUE(watcher.call(name, path, sni, "Activate", "(500, 30)"));
  // Activate was the last call sent, so the test waits for its callback before it looks at what
  // was chosen.
  ASSERT_TRUE(heard.eventually_holds([&] { return !heard.activations.empty(); }));
  {
    // eventually_holds() has let go of the mutex by now, so reading the vectors needs it again.
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.chosen, std::vector<std::string>{"settings"});
    EXPECT_EQ(heard.activations, (std::vector<std::pair<int, int>>{{500, 30}}));
  }

  // New texts: the same paths, signals instead of a second registration.
  ASSERT_TRUE(item.update("Quenlo DE", entries("Quenlo beenden")));
  // Waits for exactly one signal of each kind from the one update().
  ASSERT_TRUE(eventually([&] { return watcher.layout_signals() == 1 && watcher.tooltip_signals() == 1; },
                         test_support::default_timeout));
  EXPECT_EQ(watcher.property(name, path, sni, "ToolTip"), "(<('', @a(iiay) [], 'Quenlo DE', '')>,)");
  const auto renamed = watcher.call(name, menu, dbusmenu, "GetLayout", "(0, -1, @as [])");
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->find("'Quenlo beenden'"), std::string::npos) << *renamed;
  // Still the one registration from start(): update() must not register again.
  EXPECT_EQ(watcher.registrations().size(), 1u);
}

// No FakeWatcher is made here, so nobody on the bus can take the item. start() succeeds all the
// same, and the failure is reported as registered(false), not by silence.
TEST(StatusNotifier, WithoutAWatcherSaysItWasNotTaken) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  Heard heard;
  StatusNotifier item(heard.callbacks());
  ASSERT_TRUE(item.start("main", two_pixels(), "Quenlo", entries("Quit Quenlo")));
  ASSERT_TRUE(heard.eventually_holds([&] { return heard.registered.has_value(); }));
  EXPECT_EQ(heard.registered, false);
}

}  // namespace
}  // namespace quenlo::shell::gtk
