// The dock icon on this desktop, through the real binary on an X server of
// the test's own with openbox, inside a private session bus: the setting's
// task-bar hints, the launcher entry's quicklist and progress badge as a
// dock would see them (dbus-monitor, gdbus), the badge on the main window's
// icon, and the tint and caption commands.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/content_host.hpp"
#include "e2e/dbus_monitor.hpp"
#include "e2e/desktop_env.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"
#include "platform/x_server.hpp"
#include "support/files.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

using nlohmann::json;
using test_support::eventually;

// The tests wait for this event on the client after a change of the setting; its payload is
// {"enabled": bool}.
constexpr std::string_view kChanged = "usersettings-dock-icon-changed";
constexpr const char* kMenuPath = "/com/quenlo/DockMenu";

// The launcher entry's signals.
struct EntryMonitor : DbusMonitor {
  // The match rule lets through the signals of this one interface, so text() holds no method calls
  // or other bus traffic. Start it before the program, or an Update sent during the program's
  // start is missed.
  void start() { DbusMonitor::start("type='signal',interface='com.canonical.Unity.LauncherEntry'"); }
  // Each Update's text, in the order sent.
  std::vector<std::string> updates() const {
    std::vector<std::string> out;
    const std::string all = text();
    // The captured text is cut into one block per signal. After the first header a new block
    // begins where "signal " opens a line, so the same word inside an argument does not split a
    // block.
    for (auto at = all.find("signal "); at != std::string::npos;) {
      const auto next = all.find("\nsignal ", at);
      std::string block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (block.find("member=Update") != std::string::npos) out.push_back(std::move(block));
      // Steps over the newline so that the next block starts at its own header. npos is passed on
      // unchanged, since npos + 1 wraps to 0 and would start the walk over.
      at = next == std::string::npos ? next : next + 1;
    }
    return out;
  }
  // The sender of an Update.
  static std::string sender(const std::string& all) {
    // The value starts 7 characters on, the length of "sender=", and runs to the next space:
    // "sender=:1.5 -> ..." gives ":1.5". Text without a sender gives an empty string.
    const auto at = all.find("sender=");
    if (at == std::string::npos) return {};
    return all.substr(at + 7, all.find(' ', at) - at - 7);
  }
  // The first Update after the first `skip` whose text holds `part`; waits for it.
  std::string update_after(std::size_t skip, std::string_view part) const {
    // Callers take updates().size() before they act and pass it as `skip`, so an older Update with
    // the same text cannot answer for the new one. The capture is split afresh in each round;
    // after a timeout the result is empty, which callers have to check.
    std::string found;
    eventually(
        [&] {
          const auto all = updates();
          for (std::size_t i = skip; i < all.size(); ++i)
            if (all[i].find(part) != std::string::npos) return !(found = all[i]).empty();
          return false;
        },
        test_support::default_timeout);
    return found;
  }
};

// One test's X server, home and program. Members are destroyed in reverse order, so the program
// goes before the home and the display it uses; keep `x` first and `program` last.
struct Desktop {
  test::XServer x{test::WindowManager::openbox};
  ContentHome home;
  Running program;

  Desktop() {
    if (!x.ready()) {
      // A constructor cannot use the ASSERT macros, as they return a value expression, so the
      // failure is only recorded here and the test body runs on to its own checks.
      ADD_FAILURE() << x.error();
      return;
    }
    home.args = {"--password-store=basic"};
  }
  void start() { program.launch(home.start(desktop_env(x)), home.socket); }
  // Started with a content host that serves the core's texts in English and German.
  void start_translated() {
    auto served = home.serve(std::nullopt);
    // A failed ASSERT leaves this function alone, before the launch, and not the test; callers
    // check program.client afterwards.
    ASSERT_TRUE(served) << served.error().render();
    home.serve_translations();
    auto manifest = home.publish_manifest(
        features::remote_config_manifest::test::document(
            {{"predefined_presets", R"({"video":{},"image":{},"gif":{},"pdf":{}})"},
             {"presets_options",
              R"({"video":{"sections":[]},"image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})"},
             {"dependencies_sideloaded", R"({"linux-x64":{"executables":[]}})"}}),
        1);
    ASSERT_TRUE(manifest) << manifest.error().render();
    // The two titles differ, so the menu's label tells which language the program is using.
    const json core = {{"en", "app_menu_item_settings_title = Settings…\n"},
                       {"de", "app_menu_item_settings_title = Einstellungen…\n"}};
    auto translated = home.publish_translations("core", core.dump(), 2);
    ASSERT_TRUE(translated) << translated.error().render();
    Env env = desktop_env(x);
    // The first label has to be the English one whatever the machine's locale is. LANGUAGE, LC_ALL
    // and LC_MESSAGES take precedence over LANG for messages, so they are given no value.
    env["LANG"] = "C";
    env["LANGUAGE"] = std::nullopt;
    env["LC_ALL"] = std::nullopt;
    env["LC_MESSAGES"] = std::nullopt;
    program.launch(home.start_with_config(env), home.socket);
  }
  void restart() {
    // The same home serves both runs, which lets a test check that a setting stored by the first
    // is used by the second. X ids taken before the restart are no longer good.
    program.stop();
    start();
  }

  // The program's own view of a window. The tests take a null value to mean that the window is
  // gone.
  json window_state(const std::string& label) { return program.call("__test_window_state", {{"label", label}}).value; }

  // The X id of the program's toplevel whose role is `label`; empty when none.
  std::string x_window(const std::string& label) const {
    // xdotool lists one id per line for the class, and the role picks the window among them. The
    // whole xprop line is compared, newline included, so a role that merely contains `label` does
    // not match.
    std::istringstream ids(x.run("xdotool search --classname quenlo"));
    for (std::string id; std::getline(ids, id);)
      if (x.run("xprop -id " + id + " WM_WINDOW_ROLE") == "WM_WINDOW_ROLE(STRING) = \"" + label + "\"\n") return id;
    return {};
  }
  std::string wait_x_window(const std::string& label) const {
    std::string id;
    eventually([&] { return !(id = x_window(label)).empty(); }, test_support::default_timeout);
    return id;
  }
  bool mapped(const std::string& id) const {
    // IsViewable means that the window and its ancestors are mapped; a mapped window under an
    // unmapped parent reads IsUnviewable and does not count.
    return x.run("xwininfo -id " + id).find("Map State: IsViewable") != std::string::npos;
  }
  bool skips_taskbar(const std::string& id) const {
    return x.run("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
  }
  bool eventually_skips(const std::string& label, bool skip) const {
    return eventually(
        [&] {
          // The id is looked up again in each round, so a window that is made anew is found. A
          // missing window satisfies neither value of `skip`; otherwise waiting for false would
          // pass with no window there.
          const std::string id = x_window(label);
          return !id.empty() && skips_taskbar(id) == skip;
        },
        test_support::default_timeout);
  }

  // The window's 128 px icon as ARGB cardinals; empty when it has none.
  std::vector<std::uint32_t> icon_128(const std::string& id) const {
    // The 32c format makes xprop print the property as plain 32-bit numbers separated by commas,
    // and -notype keeps the type out of the output. A window without the property gives no '=' and
    // so an empty result.
    const std::string text = x.run("xprop -id " + id + " -notype -f _NET_WM_ICON 32c _NET_WM_ICON");
    const auto at = text.find('=');
    if (at == std::string::npos) return {};
    std::vector<std::uint32_t> values;
    std::istringstream in(text.substr(at + 1));
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::uint32_t(std::stoul(item)));
    // The property is a run of icons, each its width, its height and then width * height pixels. A
    // 16 by 16 icon takes 2 + 256 = 258 values, so the next one starts 258 further on. The loop
    // needs two values left to read a size.
    for (std::size_t i = 0; i + 2 <= values.size();) {
      const std::size_t w = values[i], h = values[i + 1];
      // A size that claims more pixels than are left ends the search, which keeps the iterators
      // below inside `values`.
      if (i + 2 + w * h > values.size()) break;
      if (w == 128 && h == 128)
        return {values.begin() + std::ptrdiff_t(i + 2), values.begin() + std::ptrdiff_t(i + 2 + w * h)};
      i += 2 + w * h;
    }
    return {};
  }
};

// Sets the preference and checks that the command answers with the value set. Callers wrap it in
// ASSERT_NO_FATAL_FAILURE, because a failed ASSERT in here would not end the test by itself.
void expect_set(Running& program, bool shown) {
  auto set = program.call("feature_dockicon_set_show_dock_icon", {{"showDockIcon", shown}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(set.value, shown);
}

TEST(DockE2e, HidingTheIconKeepsEveryWindowOutOfTheTaskBar) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  Desktop d;
  d.start();
  ASSERT_TRUE(d.program.client);
  ASSERT_TRUE(d.program.past_start());
  ASSERT_FALSE(d.wait_x_window("main").empty()) << d.program.stderr_text();

  auto first = d.program.call("feature_dockicon_get_show_dock_icon");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.value, true);
  ASSERT_NO_FATAL_FAILURE(expect_set(d.program, true));
  ASSERT_NO_FATAL_FAILURE(expect_set(d.program, false));
  // The first event is this one: setting the shown state again sent none.
  auto event = d.program.client->wait_event(kChanged);
  ASSERT_TRUE(event) << event.error().render();
  EXPECT_EQ(*event, json({{"enabled", false}}));
  EXPECT_EQ(d.program.call("feature_dockicon_get_show_dock_icon").value, false);
  // Checked from both sides: first the hint on the X window, as a task bar reads it, then the
  // state the program reports.
  EXPECT_TRUE(d.eventually_skips("main", true));
  EXPECT_EQ(d.window_state("main")["skip_taskbar"], true);

  // A window made afterwards is born out of the task bar.
  ASSERT_TRUE(d.program.call("feature_settings_show_settings_window", {{"page", "general"}}).ok);
  EXPECT_TRUE(d.eventually_skips("settings", true));

  ASSERT_NO_FATAL_FAILURE(expect_set(d.program, true));
  event = d.program.client->wait_event(kChanged);
  ASSERT_TRUE(event) << event.error().render();
  EXPECT_EQ(*event, json({{"enabled", true}}));
  EXPECT_TRUE(d.eventually_skips("main", false));
  EXPECT_TRUE(d.eventually_skips("settings", false));

  // Stored hidden: the next start's main window skips from its first map.
  ASSERT_NO_FATAL_FAILURE(expect_set(d.program, false));
  d.restart();
  ASSERT_TRUE(d.program.client);
  const std::string main = d.wait_x_window("main");
  ASSERT_FALSE(main.empty()) << d.program.stderr_text();
  ASSERT_TRUE(eventually([&] { return d.mapped(main); }, test_support::default_timeout));
  // Read once, right after the window is seen mapped, and not polled: a hint that came late would
  // otherwise go unnoticed.
  EXPECT_TRUE(d.skips_taskbar(main));

  // A main window made after the first closed comes with the preference.
  ASSERT_TRUE(d.program.past_start());
  // The shortcut is the way back to a main window once the first is closed, so it is set before
  // the close.
  ASSERT_TRUE(d.program.call("feature_usersettings_set_show_main_window_shortcut", {{"shortcut", "ctrl+alt+m"}}).ok);
  // wmctrl asks the window to close, as its close button would, and the program runs on without
  // it. -i makes it take the argument as a window id, not a title.
  d.x.run("wmctrl -i -c " + main);
  // Without this wait the check after the key press could find the old window, which skips the
  // task bar already.
  ASSERT_TRUE(eventually([&] { return d.window_state("main").is_null(); }, test_support::default_timeout))
      << d.program.stderr_text();
  ASSERT_TRUE(d.x.xdotool("key ctrl+alt+m"));
  EXPECT_TRUE(d.eventually_skips("main", true)) << d.window_state("main") << d.x_window("main") << d.program.stderr_text();
  d.program.stop();
}

TEST(DockE2e, TheQuicklistServesTheSettingsItemAndOpensSettings) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  EntryMonitor monitor;
  // Started before the desktop, because the quicklist is announced while the program starts.
  ASSERT_NO_FATAL_FAILURE(monitor.start());
  Desktop d;
  d.start_translated();
  ASSERT_TRUE(d.program.client);

  const std::string published = monitor.update_after(0, "quicklist");
  ASSERT_FALSE(published.empty()) << monitor.text() << d.program.stderr_text();
  EXPECT_NE(published.find("string \"application://com.quenlo.desktop\""), std::string::npos) << published;
  EXPECT_NE(published.find(std::string("object path \"") + kMenuPath + "\""), std::string::npos) << published;
  // The connection that sends the Update also serves the menu, so its bus name is where the calls
  // below go.
  const std::string sender = monitor.sender(published);
  ASSERT_FALSE(sender.empty());
  const std::string call = "gdbus call --session --dest " + sender + " --object-path " + kMenuPath +
                           " --method com.canonical.dbusmenu.";
  // Asks for the children of the root item 0, to full depth (-1) and with no filter on the
  // properties. The "--" keeps gdbus from reading -1 as an option, and 2>&1 puts a failure into
  // the text shown.
  const auto layout = test_support::run_command(call + "GetLayout -- 0 -1 '[]' 2>&1").output;
  EXPECT_NE(layout.find("(1, {'label': <'Settings…'>"), std::string::npos) << layout;
  // One label in the whole layout: the quicklist has this item and no second labelled one.
  EXPECT_EQ(count_of(layout, "'label'"), 1u) << layout;

  // A locale change rebuilds the item on the same path, in the new language.
  const std::size_t before = monitor.updates().size();
  ASSERT_TRUE(d.program.past_start());
  ASSERT_TRUE(d.program.call("feature_l10n_set_locale", {{"locale", "de"}}).ok);
  EXPECT_FALSE(monitor.update_after(before, kMenuPath).empty()) << monitor.text();
  std::string again;
  // The new Update names just the path, so the layout is asked for again until it holds the German
  // label.
  EXPECT_TRUE(eventually(
      [&] {
        again = test_support::run_command(call + "GetLayout -- 0 -1 '[]' 2>&1").output;
        return again.find("'label': <'Einstellungen…'>") != std::string::npos;
      },
      test_support::default_timeout))
      << again;

  // The arguments are the item's id 1, as in the layout above, the event's name, an empty string
  // as its data and the timestamp 0. A call without a return value prints as "()".
  const auto clicked = test_support::run_command(call + "Event -- 1 clicked '<\"\">' 0 2>&1").output;
  EXPECT_EQ(clicked, "()\n");
  EXPECT_TRUE(eventually([&] { return d.window_state("settings").value("url", "") == "/settings/general"; },
                         test_support::default_timeout))
      << d.window_state("settings") << d.program.stderr_text();
  // The layout has no item 7; the call has to fail, and 2>&1 brings the error's name into the text
  // searched.
  const auto unknown = test_support::run_command(call + "Event -- 7 clicked '<\"\">' 0 2>&1").output;
  EXPECT_NE(unknown.find("InvalidId"), std::string::npos) << unknown;
  d.program.stop();
}

// The payload of a combined state as the media-files handler emits it: the
// state's text as a JSON string.
json processing(double percentage, std::uint64_t files) {
  return json({{"type", "processing"},
               {"percentage", percentage},
               {"filesCountCompleted", 0},
               {"filesCountTotal", files},
               {"timestampStart", 1}})
      .dump();
}

void emit_state(Running& program, const json& payload) {
  auto emitted =
      program.call("__test_emit", {{"event", "media-handler-combined-state-all"}, {"payload", payload}});
  ASSERT_TRUE(emitted.ok) << emitted.text;
}

// True when both icons are 128 by 128 and differ in at least one pixel, with each difference at x
// >= 64 and y >= 64. Equal pictures give false, and so does an empty one, so a poll goes on while
// the badge is still drawn or the icon is missing.
bool only_lower_right_differs(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != 128 * 128 || b.size() != a.size()) return false;
  bool differs = false;
  for (std::size_t y = 0; y < 128; ++y)
    for (std::size_t x = 0; x < 128; ++x) {
      // Pixels are stored row by row: x = 64, y = 64 is index 64 * 128 + 64 = 8256, the first
      // place where a difference is allowed.
      const bool same = a[y * 128 + x] == b[y * 128 + x];
      if (!same && (x < 64 || y < 64)) return false;
      differs = differs || !same;
    }
  return differs;
}

TEST(DockE2e, TheBadgeFollowsTheCombinedState) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  EntryMonitor monitor;
  ASSERT_NO_FATAL_FAILURE(monitor.start());
  Desktop d;
  d.start();
  ASSERT_TRUE(d.program.client);
  ASSERT_TRUE(d.program.past_start());
  const std::string main = d.wait_x_window("main");
  ASSERT_FALSE(main.empty());
  // Updates sent by the start are left out of the count; `seen` is taken again before each later
  // state.
  std::size_t seen = monitor.updates().size();

  ASSERT_NO_FATAL_FAILURE(emit_state(d.program, processing(42.7, 3)));
  const std::string badge = monitor.update_after(seen, "progress");
  // This is a substring match, so 42.7 percent rounded up to 0.43 would fail. The 3 below is the
  // total of files, as the payload's completed count is 0.
  EXPECT_NE(badge.find("double 0.42"), std::string::npos) << badge;
  EXPECT_NE(badge.find("int64 3"), std::string::npos) << badge;
  std::vector<std::uint32_t> badged;
  ASSERT_TRUE(eventually([&] { return !(badged = d.icon_128(main)).empty(); }, test_support::default_timeout));
  seen = monitor.updates().size();

  ASSERT_NO_FATAL_FAILURE(emit_state(d.program, json({{"type", "idle"}, {"filesCountTotal", 0}}).dump()));
  const std::string cleared = monitor.update_after(seen, "progress-visible");
  EXPECT_NE(cleared.find("boolean false"), std::string::npos) << cleared;
  // No flag in the same Update may stay true, so the count has to be hidden along with the
  // progress.
  EXPECT_EQ(cleared.find("boolean true"), std::string::npos) << cleared;
  std::vector<std::uint32_t> plain;
  EXPECT_TRUE(eventually([&] { return only_lower_right_differs(plain = d.icon_128(main), badged); },
                         test_support::default_timeout));

  // Drawn again from nothing: the same picture.
  seen = monitor.updates().size();
  ASSERT_NO_FATAL_FAILURE(emit_state(d.program, processing(42.7, 3)));
  EXPECT_FALSE(monitor.update_after(seen, "progress").empty());
  EXPECT_TRUE(eventually([&] { return d.icon_128(main) == badged; }, test_support::default_timeout));

  // Out of range values are clamped: 120 percent to 1, -5 to 0, and 65536 files to 65535. The
  // newline in the expected text ends the number, so "double 1\n" does not match 1.2, nor "double
  // 0\n" a value such as 0.05.
  const struct {
    json payload;
    const char* expected;
  } cases[] = {
      {processing(120, 1), "double 1\n"},
      {processing(-5, 1), "double 0\n"},
      {processing(10, 65536), "int64 65535"},
  };
  for (const auto& c : cases) {
    seen = monitor.updates().size();
    ASSERT_NO_FATAL_FAILURE(emit_state(d.program, c.payload));
    const std::string update = monitor.update_after(seen, "progress");
    EXPECT_NE(update.find(c.expected), std::string::npos) << c.payload << update;
  }
  // "{}" sends nothing: the next signal is the next state's.
  seen = monitor.updates().size();
  ASSERT_NO_FATAL_FAILURE(emit_state(d.program, "{}"));
  ASSERT_NO_FATAL_FAILURE(emit_state(d.program, processing(7, 2)));
  const std::string next = monitor.update_after(seen, "progress");
  EXPECT_NE(next.find("int64 2"), std::string::npos) << next;
  // Exactly one Update for the two emits; a signal for "{}" would make it two.
  EXPECT_EQ(monitor.updates().size(), seen + 1) << monitor.text();
  d.program.stop();
}

TEST(DockE2e, TheTintAndTheCaptionRegion) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  Desktop d;
  d.start();
  ASSERT_TRUE(d.program.client);
  ASSERT_FALSE(d.wait_x_window("main").empty());

  // Each form of the colour ends as #RRGGBBAA in capitals: 13 is 0D and 204 is CC. A missing alpha
  // becomes FF, the leading # may be left out, and three digits are doubled, so "fff" gives
  // FFFFFF.
  const struct {
    json color;
    const char* background;
  } tints[] = {
      {"#0D0D0DCC", "#0D0D0DCC"},
      {json::array({13, 13, 13, 204}), "#0D0D0DCC"},
      {json({{"red", 13}, {"green", 13}, {"blue", 13}, {"alpha", 204}}), "#0D0D0DCC"},
      {json({{"red", 1}, {"green", 2}, {"blue", 3}}), "#010203FF"},
      {"fff", "#FFFFFFFF"},
  };
  for (const auto& t : tints) {
    auto tinted = d.program.call("feature_appearance_update_window_tint_color", {{"color", t.color}});
    ASSERT_TRUE(tinted.ok) << tinted.text;
    EXPECT_TRUE(tinted.value.is_null());
    EXPECT_TRUE(eventually([&] { return d.window_state("main").value("background", "") == t.background; },
                           test_support::default_timeout))
        << t.color << d.window_state("main");
  }
  // Five digits, which is none of the accepted lengths.
  auto refused = d.program.call("feature_appearance_update_window_tint_color", {{"color", "#12345"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("Invalid hex color length, must be either 3, 6 or 8, for example: #fff, #ffffff, or "
                              "#ffffffff"),
            std::string::npos)
      << refused.text;

  // The region may be an object of named rectangles or an array of four-number arrays; an edge of
  // 1.5 is refused. The answers are checked here, not an effect on the window.
  const struct {
    json region;
    bool ok;
  } regions[] = {
      {json({{"maximizeButton", {{"top", 0}, {"right", 46}, {"bottom", 32}, {"left", 0}}}}), true},
      {json({{"maximizeButton", {{"top", 1.5}, {"right", 46}, {"bottom", 32}, {"left", 0}}}}), false},
      {json::array({json::array({0, 46, 32, 0})}), true},
  };
  for (const auto& r : regions) {
    auto answer = d.program.call("feature_appearance_update_windows_caption_overlay_region",
                                 {{"label", "main"}, {"region", r.region}});
    EXPECT_EQ(answer.ok, r.ok) << r.region << answer.text;
    if (r.ok) {
      EXPECT_TRUE(answer.value.is_null()) << answer.text;
    }
  }

  // Without a main window the tint answers null and reports nothing.
  ASSERT_TRUE(d.program.past_start());
  // Errors are counted once the start is over and compared with the count at the end, so lines
  // logged by the start do not fail the test.
  const std::size_t errors = count_of(d.program.stderr_text(), "ERROR ");
  d.x.run("wmctrl -i -c " + d.x_window("main"));
  ASSERT_TRUE(eventually([&] { return d.window_state("main").is_null(); }, test_support::default_timeout));
  auto closed = d.program.call("feature_appearance_update_window_tint_color", {{"color", "#000"}});
  ASSERT_TRUE(closed.ok) << closed.text;
  EXPECT_TRUE(closed.value.is_null());
  // One more command after the tint shows that the program still answers without a main window,
  // before its error output is read.
  ASSERT_TRUE(d.program.call("feature_dockicon_get_show_dock_icon").ok);
  EXPECT_EQ(count_of(d.program.stderr_text(), "ERROR "), errors) << d.program.stderr_text();
  d.program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
