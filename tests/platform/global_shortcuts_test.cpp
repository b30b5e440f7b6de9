// The shortcut syntax, and the X11 service against an X server of the test's
// own: grabs another client can see, key events typed by xdotool, refusals.
#include "platform/global_shortcuts.hpp"
#include "platform/x11_global_shortcuts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/x_server.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(ShortcutSyntax, SpellingsOfOneCombinationShareTextAndId) {
  struct Case {
    const char* a;
    const char* b;
    const char* text;
  };
  const Case cases[] = {
      {"ctrl+alt+k", "Control+Option+KeyK", "Ctrl+Alt+K"},
      {"cmdorctrl+alt+arrowup", "CommandOrControl+ALT+Up", "Ctrl+Alt+Up"},
      {"super+shift+alt+ctrl+f24", "Meta+Shift+Option+Control+F24", "Ctrl+Alt+Shift+Super+F24"},
      {"Cmd+Digit5", "command+5", "Super+5"},
      {"shift+space", "Shift+SPACE", "Shift+Space"},
      {"ctrl+pagedown", "Ctrl+PageDown", "Ctrl+PageDown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    auto a = parse_shortcut(c.a);
    auto b = parse_shortcut(c.b);
    ASSERT_TRUE(a) << a.error().render();
    ASSERT_TRUE(b) << b.error().render();
    EXPECT_EQ(a->text(), c.text);
    EXPECT_EQ(b->text(), c.text);
    EXPECT_EQ(a->id(), b->id());
  }
}

TEST(ShortcutSyntax, MalformedTextsAreRefusedWithTheirReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"Ctrl+", "shortcut `Ctrl+` has an empty part"},
      {"", "shortcut `` has an empty part"},
      {"Ctrl++K", "shortcut `Ctrl++K` has an empty part"},
      {"Ctrl+Foo", "shortcut `Ctrl+Foo`: unknown key `Foo`"},
      {"K", "shortcut `K` has no modifier"},
      {"Ctrl+K+L", "shortcut `Ctrl+K+L` has more than one key"},
      {"Ctrl+Alt", "shortcut `Ctrl+Alt` has no key"},
      {"Ctrl+F25", "shortcut `Ctrl+F25`: unknown key `F25`"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().render(), c.reason);
  }
}

// Every key under every modifier set reads back from its own text, and no
// two combinations share an id.
TEST(ShortcutSyntax, EveryCombinationRoundTripsWithItsOwnId) {
  std::set<std::uint32_t> ids;
  const auto keys = shortcut_keys();
  EXPECT_EQ(keys.size(), 75U);
  for (std::uint32_t modifiers = 1; modifiers < 16; ++modifiers) {
    for (std::uint32_t key = 0; key < keys.size(); ++key) {
      const Shortcut shortcut{modifiers, key};
      auto back = parse_shortcut(shortcut.text());
      ASSERT_TRUE(back) << shortcut.text();
      EXPECT_EQ(*back, shortcut) << shortcut.text();
      EXPECT_TRUE(ids.insert(shortcut.id()).second) << shortcut.text();
    }
  }
}

Shortcut parsed(const char* text) { return parse_shortcut(text).value(); }

// The X11 service on a display of the test's own, with what its handler hears.
class X11Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.error();
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    service_ = make_x11_global_shortcuts([this](const Shortcut& shortcut, ShortcutState state) {
      std::lock_guard lock(mutex_);
      heard_.push_back(shortcut.text() + (state == ShortcutState::pressed ? " down" : " up"));
    });
  }
  void TearDown() override {
    if (service_) service_->stop();
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // Waits until the handler has heard `count` events; what it heard.
  std::vector<std::string> heard_after(std::size_t count) {
    test_support::eventually([&] { return heard().size() >= count; }, test_support::default_timeout);
    return heard();
  }

  test::XServer server_;
  std::shared_ptr<GlobalShortcuts> service_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST_F(X11Shortcuts, AGrabbedCombinationActsOncePerPressWhateverTheLocks) {
  ASSERT_TRUE(service_->register_shortcut(parsed("ctrl+alt+k")));
  ASSERT_TRUE(service_->register_shortcut(parsed("ctrl+alt+j")));
  test::XClient other(server_.display());
  ASSERT_TRUE(other.connected());
  for (unsigned lock : {0U, test::kCapsLockMask, test::kNumLockMask, test::kCapsLockMask | test::kNumLockMask})
    EXPECT_FALSE(other.grab("ctrl+alt+k", lock)) << lock;

  ASSERT_TRUE(server_.xdotool("key ctrl+alt+k"));
  EXPECT_THAT(heard_after(2), ElementsAre("Ctrl+Alt+K down", "Ctrl+Alt+K up"));
  // A second press of a held key is a repeat: it does not act again.
  ASSERT_TRUE(server_.xdotool("keydown ctrl+alt+k"));
  ASSERT_TRUE(server_.xdotool("keydown k"));
  ASSERT_TRUE(server_.xdotool("keyup k"));
  ASSERT_TRUE(server_.xdotool("keyup ctrl+alt"));
  // With CapsLock on, the combination still acts. The J press orders the
  // look: everything before it has been heard.
  ASSERT_TRUE(server_.xdotool("key Caps_Lock"));
  ASSERT_TRUE(server_.xdotool("key ctrl+alt+k"));
  ASSERT_TRUE(server_.xdotool("key Caps_Lock"));
  ASSERT_TRUE(server_.xdotool("key ctrl+alt+j"));
  EXPECT_THAT(heard_after(8), ElementsAre("Ctrl+Alt+K down", "Ctrl+Alt+K up", "Ctrl+Alt+K down", "Ctrl+Alt+K up",
                                          "Ctrl+Alt+K down", "Ctrl+Alt+K up", "Ctrl+Alt+J down", "Ctrl+Alt+J up"));

  // Let go: the other client may take every variant, and this one has
  // nothing left to let go.
  ASSERT_TRUE(service_->unregister_shortcut(parsed("Ctrl+Alt+K")));
  for (unsigned lock : {0U, test::kCapsLockMask, test::kNumLockMask, test::kCapsLockMask | test::kNumLockMask})
    EXPECT_TRUE(other.grab("ctrl+alt+k", lock)) << lock;
  auto again = service_->unregister_shortcut(parsed("Ctrl+Alt+K"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().render(), "shortcut Ctrl+Alt+K is not registered");
}

TEST_F(X11Shortcuts, HeldCombinationsAreRefusedAndARefusalHoldsNothing) {
  ASSERT_TRUE(service_->register_shortcut(parsed("ctrl+alt+k")));
  auto twice = service_->register_shortcut(parsed("Control+Option+KeyK"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().render(), "shortcut Ctrl+Alt+K is already registered");

  // Another program holds the plain variant only: the other three, which
  // were granted on the way, are let go again.
  test::XClient other(server_.display());
  ASSERT_TRUE(other.grab("ctrl+shift+g"));
  auto taken = service_->register_shortcut(parsed("ctrl+shift+g"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().render(), "shortcut Ctrl+Shift+G is taken by another program");
  for (unsigned lock : {test::kCapsLockMask, test::kNumLockMask, test::kCapsLockMask | test::kNumLockMask})
    EXPECT_TRUE(other.grab("ctrl+shift+g", lock)) << lock;
  // Once the other program lets go, it can be had.
  for (unsigned lock : {0U, test::kCapsLockMask, test::kNumLockMask, test::kCapsLockMask | test::kNumLockMask})
    other.ungrab("ctrl+shift+g", lock);
  EXPECT_TRUE(service_->register_shortcut(parsed("ctrl+shift+g")));
}

TEST(X11ShortcutsUnavailable, WaylandOrNoDisplayRefusesEveryRegistration) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* reason;
  };
  const Case cases[] = {
      {nullptr, nullptr, "global-shortcuts-unavailable without a display (DISPLAY is not set)"},
      {"", nullptr, "global-shortcuts-unavailable without a display (DISPLAY is not set)"},
      {":0", "wayland-0",
       "global-shortcuts-unavailable under Wayland (WAYLAND_DISPLAY is set): the desktop portal offers no global "
       "shortcuts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.display) ::setenv("DISPLAY", c.display, 1);
    else ::unsetenv("DISPLAY");
    if (c.wayland) ::setenv("WAYLAND_DISPLAY", c.wayland, 1);
    else ::unsetenv("WAYLAND_DISPLAY");
    auto service = make_x11_global_shortcuts([](const Shortcut&, ShortcutState) {});
    auto registered = service->register_shortcut(parsed("ctrl+alt+k"));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().render(), c.reason);
  }
  // A display nobody serves.
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", ":32767", 1);
  auto service = make_x11_global_shortcuts([](const Shortcut&, ShortcutState) {});
  auto registered = service->register_shortcut(parsed("ctrl+alt+k"));
  ASSERT_FALSE(registered);
  EXPECT_THAT(registered.error().render(), StartsWith("global-shortcuts-unavailable cannot connect to the X display :32767"));
}

}  // namespace
}  // namespace quenlo::platform
