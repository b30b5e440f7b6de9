// The real binary on the desktop: an X server of the test's own with openbox,
// the settings window opened through the socket, its page driven through the
// test build's __test_eval, and what the desktop and the page see of it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/desktop_env.hpp"
#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "platform/x_server.hpp"
#include "service/http/support/servers.hpp"
#include "support/files.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

using nlohmann::json;
using test_support::eventually;

struct Desktop {
  test::XServer x{test::WindowManager::openbox};
  PrivateHome home;
  Running program;

  explicit Desktop(std::vector<std::string> args = {"--password-store=basic"}) {
    if (!x.ready()) {
      ADD_FAILURE() << x.error();
      return;
    }
    home.args = std::move(args);
    program.launch(home.start(desktop_env(x)), home.socket);
  }

  // Runs `script` (an async function's body) in the window's page; its result.
  test_support::Answer eval(const std::string& script, const std::string& window = "settings") {
    return program.call("__test_eval", {{"label", window}, {"script", script}});
  }

  // Opens the settings window and waits until its page has loaded.
  bool open_settings() {
    const auto opened = program.call("feature_settings_show_settings_window", {{"page", "general"}});
    EXPECT_TRUE(opened.ok) << opened.text;
    return eventually(
        [&] {
          // Before the page, the view shows an empty document, complete as well.
          const auto loaded = eval("return [location.href.split('?')[0], document.readyState]");
          return loaded.ok && loaded.value == json::array({"quenlo-app://localhost/settings/general", "complete"});
        },
        test_support::default_timeout, std::chrono::milliseconds(100));
  }

  json window_state(const std::string& window = "settings") {
    return program.call("__test_window_state", {{"label", window}}).value;
  }

  // The X id of the program's toplevel whose role is the window's label;
  // empty when there is none.
  std::string x_window(const std::string& label) const {
    std::istringstream ids(x.run("xdotool search --classname quenlo"));
    for (std::string id; std::getline(ids, id);)
      if (x.run("xprop -id " + id + " WM_WINDOW_ROLE") == "WM_WINDOW_ROLE(STRING) = \"" + label + "\"\n") return id;
    return {};
  }

  // Starts the program again in the same home.
  void restart() {
    program.stop();
    program.launch(home.start(desktop_env(x)), home.socket);
  }
};

// A loopback server answering every request with `body` as `type`.
std::string http_answer(std::string_view type, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

constexpr const char* kImportIpc = "const { invoke, listen } = await import('/ipc.js');\n";

TEST(DesktopE2e, ThePageIsServedWithItsPolicyAndReachesTheCoreThroughTheBridge) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  Desktop d;
  ASSERT_TRUE(d.program.client);
  ASSERT_TRUE(d.open_settings()) << d.program.stderr_text();

  EXPECT_EQ(d.eval("return [document.title, location.href]").value,
            json::array({"Quenlo", "quenlo-app://localhost/settings/general"}));

  // A script from the loopback server is refused by the policy before it is
  // fetched; the refusal names the policy the page was served with, whose
  // style nonce is the one the page's style element carries.
  test_support::ScriptedServer scripts(http_answer("text/javascript", "window.ran = true;"));
  const auto seen = d.eval(R"js(
    const refused = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
      (e) => resolve({ directive: e.effectiveDirective, blocked: e.blockedURI, policy: e.originalPolicy }), { once: true }));
    const loaded = new Promise((resolve) => {
      const script = document.createElement('script');
      script.src = ')js" + scripts.url("/x.js") + R"js(';
      script.onload = () => resolve('run');
      script.onerror = () => resolve('refused');
      document.head.append(script);
    });
    return { outcome: await loaded, refusal: await refused, nonce: document.querySelector('style[nonce]').nonce };)js");
  ASSERT_TRUE(seen.ok) << seen.text;
  EXPECT_EQ(seen.value["outcome"], "refused");
  EXPECT_EQ(seen.value["refusal"]["directive"], "script-src-elem") << seen.text;
  EXPECT_EQ(seen.value["refusal"]["blocked"], scripts.url("/x.js"));
  EXPECT_EQ(scripts.requests().size(), 0u);
  std::smatch served;
  const std::string policy = seen.value["refusal"]["policy"];
  ASSERT_TRUE(std::regex_search(policy, served, std::regex("style-src [^;]*'nonce-([^']+)'"))) << policy;
  EXPECT_FALSE(served[1].str().empty());
  EXPECT_EQ(seen.value["nonce"], served[1].str());

  // The page's invoke() answers what the socket answers (once the start has
  // brought up what the answer names).
  ASSERT_TRUE(d.program.past_start()) << d.program.stderr_text();
  const auto from_socket = d.program.call("feature_sharedstate_get_shared_state");
  ASSERT_TRUE(from_socket.ok) << from_socket.text;
  const auto from_page = d.eval(std::string(kImportIpc) + "return await invoke('feature_sharedstate_get_shared_state');");
  EXPECT_EQ(from_page.value, from_socket.value) << from_page.text;
  const auto refused = d.eval(std::string(kImportIpc) +
                              "try { await invoke('feature_nope'); return 'answered'; } catch (e) { return e.message; }");
  EXPECT_EQ(refused.value, "Command feature_nope not found");

  // An event of the core reaches the page's listener.
  ASSERT_TRUE(d.eval(std::string(kImportIpc) +
                     "window.heard = new Promise((resolve) => listen('usersettings-watch-directories-changed', "
                     "resolve)); return true;")
                  .ok);
  ASSERT_TRUE(d.program.call("feature_usersettings_set_enable_watch_directories", {{"enabled", true}}).ok);
  EXPECT_EQ(d.eval("return await window.heard;").value, (json{{"enabled", true}, {"directories", json::array()}}));
  d.program.stop();
}

TEST(DesktopE2e, MessagesThatDidNotComeThroughTheBridgeAreRefusedAndReported) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  Desktop d;
  ASSERT_TRUE(d.program.client);
  ASSERT_TRUE(d.open_settings()) << d.program.stderr_text();
  const std::string report = "ERROR ipc-foreign-origin: window=settings uri=quenlo-app://localhost/settings/general";

  // The page's own scripts see a handler, which refuses them.
  const auto direct = d.eval(R"js(
    try {
      await window.webkit.messageHandlers.quenlo.postMessage('{"id":1,"cmd":"feature_sharedstate_get_shared_state"}');
      return 'answered';
    } catch (e) { return e.message; })js");
  EXPECT_EQ(direct.value, "ipc-foreign-origin") << direct.text;
  EXPECT_TRUE(d.program.process->wait_for_stderr(report + " (not sent through the bridge: 53 bytes)\n"))
      << d.program.stderr_text();

  // So does a frame from the loopback server, which the page policy admits.
  const std::string frame = R"html(<!doctype html><script>
    window.webkit.messageHandlers.quenlo.postMessage('{"id":2,"cmd":"feature_usersettings_get_enable_watch_directories"}')
      .then(() => parent.postMessage('answered', '*'), (e) => parent.postMessage(e.message, '*'));
  </script>)html";
  test_support::ScriptedServer server(http_answer("text/html", frame));
  const auto framed = d.eval(R"js(
    return await new Promise((resolve) => {
      window.addEventListener('message', (e) => resolve(e.data), { once: true });
      const frame = document.createElement('iframe');
      frame.src = ')js" + server.url("/frame.html") + R"js(';
      document.body.append(frame);
    });)js");
  EXPECT_EQ(framed.value, "ipc-foreign-origin") << framed.text;
  EXPECT_TRUE(d.program.process->wait_for_stderr(report + " (not sent through the bridge: 66 bytes)\n"))
      << d.program.stderr_text();

  // A window that left our page for a blank one has no bridge: what its page
  // sends is neither answered nor taken, while the main window's call is.
  const auto before = d.program.call("feature_usersettings_get_enable_watch_directories");
  ASSERT_TRUE(before.ok) << before.text;
  ASSERT_TRUE(d.eval("location.assign('about:blank'); return true;").ok);
  ASSERT_TRUE(eventually([&] { return d.eval("return location.href;").value == "about:blank"; },
                         test_support::default_timeout))
      << d.program.stderr_text();
  const auto sent = d.eval(R"js(
    window.answers = [];
    document.addEventListener('quenlo:answer', (e) => window.answers.push(e.detail));
    const call = { id: 3, cmd: 'feature_usersettings_set_enable_watch_directories', args: { enabled: true } };
    document.dispatchEvent(new CustomEvent('quenlo:invoke', { detail: JSON.stringify(call) }));
    return true;)js");
  ASSERT_TRUE(sent.ok) << sent.text;
  test_support::Answer through_main;
  EXPECT_TRUE(eventually(
      [&] {
        through_main = d.eval(std::string(kImportIpc) +
                                  "return await invoke('feature_usersettings_get_enable_watch_directories');",
                              "main");
        return through_main.ok;
      },
      test_support::default_timeout))
      << through_main.text;
  EXPECT_EQ(through_main.value, before.value);
  EXPECT_EQ(d.eval("return window.answers;").value, json::array());
  EXPECT_EQ(d.program.call("feature_usersettings_get_enable_watch_directories").value, before.value);
  const std::string log = d.program.stderr_text();
  std::size_t refusals = 0;
  for (auto at = log.find(" ipc-foreign-origin: "); at != std::string::npos; at = log.find(" ipc-foreign-origin: ", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 2u) << log;
  d.program.stop();
}

TEST(DesktopE2e, TheWindowIsOnTheDesktopWithItsTitleAndItsStateFollowsTheDesktop) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  // A start at login is a start like any other.
  Desktop d({"--autostart", "--password-store=basic"});
  ASSERT_TRUE(d.program.client);
  ASSERT_TRUE(d.open_settings()) << d.program.stderr_text();

  const std::string window = d.x_window("settings");
  ASSERT_FALSE(window.empty()) << d.x.run("xdotool search --classname quenlo");
  // Titled by the application's name until the texts are in, then by its own.
  EXPECT_TRUE(eventually([&] { return d.window_state()["title"] == "Settings"; }, test_support::default_timeout))
      << d.window_state();
  EXPECT_TRUE(eventually(
      [&] { return d.x.run("xprop -id " + window + " _NET_WM_NAME") == "_NET_WM_NAME(UTF8_STRING) = \"Settings\"\n"; },
      test_support::default_timeout));
  EXPECT_EQ(d.window_state()["shown"], true);

  ASSERT_TRUE(d.x.xdotool("windowsize " + window + " 1100 760"));
  EXPECT_TRUE(eventually([&] { return d.window_state()["size"] == json{{"width", 1100}, {"height", 760}}; },
                         test_support::default_timeout))
      << d.window_state();
  // The page is laid out in the new size too.
  EXPECT_TRUE(eventually([&] { return d.eval("return [innerWidth, innerHeight]").value == json::array({1100, 760}); },
                         test_support::default_timeout));
  d.program.stop();
}

TEST(DesktopE2e, TheMainWindowFollowsItsSettingsItsShortcutAndKeepsItsGeometry) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  Desktop d;
  ASSERT_TRUE(d.program.client);
  const auto main_state = [&d] { return d.window_state("main"); };
  // Shown at start, titled once the texts are in, on a visual with alpha.
  ASSERT_TRUE(eventually([&] { return main_state().is_object() && main_state()["title"] == "Quenlo"; },
                         test_support::default_timeout))
      << main_state() << d.program.stderr_text();
  EXPECT_EQ(main_state()["shown"], true);
  std::string window = d.x_window("main");
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(eventually(
      [&] { return d.x.run("xprop -id " + window + " _NET_WM_NAME") == "_NET_WM_NAME(UTF8_STRING) = \"Quenlo\"\n"; },
      test_support::default_timeout));
  EXPECT_NE(d.x.run("xwininfo -id " + window).find("Depth: 32\n"), std::string::npos) << d.x.run("xwininfo -id " + window);

  // Kept above from the moment the setting says so.
  const auto above = [&d](const std::string& id) {
    return d.x.run("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
  };
  EXPECT_FALSE(above(window));
  ASSERT_TRUE(d.program.call("feature_usersettings_set_main_window_always_on_top_enabled", {{"enabled", true}}).ok);
  EXPECT_TRUE(eventually([&] { return above(window); }, test_support::default_timeout));
  ASSERT_TRUE(d.program.call("feature_usersettings_set_show_main_window_on_startup_enabled", {{"enabled", false}}).ok);
  ASSERT_TRUE(d.program.call("feature_usersettings_set_show_main_window_shortcut", {{"shortcut", "ctrl+alt+m"}}).ok);

  // Resized, then maximised; the settings window moved.
  ASSERT_TRUE(d.x.xdotool("windowsize " + window + " 1000 700"));
  ASSERT_TRUE(eventually([&] { return main_state()["size"] == json{{"width", 1000}, {"height", 700}}; },
                         test_support::default_timeout))
      << main_state();
  d.x.run("wmctrl -i -r " + window + " -b add,maximized_vert,maximized_horz");
  ASSERT_TRUE(eventually([&] { return main_state()["maximized"] == true; }, test_support::default_timeout))
      << main_state();
  ASSERT_TRUE(d.open_settings()) << d.program.stderr_text();
  ASSERT_TRUE(d.x.xdotool("windowmove " + d.x_window("settings") + " 50 60"));
  ASSERT_TRUE(d.program.past_start());
  d.restart();
  ASSERT_TRUE(d.program.client);

  // What was kept: the main window alone, at the size it had before it was
  // maximised.
  std::ifstream kept_file(d.home.tmp.path() / "config" / "com.quenlo" / ".window-state.json");
  const json kept = json::parse(kept_file, nullptr, false);
  ASSERT_TRUE(kept.is_object()) << kept;
  EXPECT_EQ(kept.size(), 1u) << kept;
  EXPECT_EQ(kept["main"]["width"], 1000) << kept;
  EXPECT_EQ(kept["main"]["height"], 700) << kept;
  EXPECT_EQ(kept["main"]["maximized"], true) << kept;

  // The start left the main window out; the shortcut makes it, above the
  // others as stored, maximised, and back at its size when it is restored.
  ASSERT_TRUE(d.program.past_start());
  EXPECT_EQ(main_state(), nullptr);
  ASSERT_TRUE(d.x.xdotool("key ctrl+alt+m"));
  ASSERT_TRUE(eventually([&] { return main_state().is_object() && main_state()["focused"] == true; },
                         test_support::default_timeout))
      << main_state() << d.program.stderr_text();
  window = d.x_window("main");
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(eventually([&] { return above(window) && main_state()["maximized"] == true; }, test_support::default_timeout))
      << main_state();
  d.x.run("wmctrl -i -r " + window + " -b remove,maximized_vert,maximized_horz");
  EXPECT_TRUE(eventually([&] { return main_state()["size"] == json{{"width", 1000}, {"height", 700}}; },
                         test_support::default_timeout))
      << main_state();
  // One main window, however it came.
  ASSERT_TRUE(d.x.xdotool("key ctrl+alt+m"));
  ASSERT_TRUE(d.program.call("__test_window_state", {{"label", "main"}}).ok);
  std::istringstream ids(d.x.run("xdotool search --classname quenlo"));
  int mains = 0;
  for (std::string id; std::getline(ids, id);)
    mains += d.x.run("xprop -id " + id + " WM_WINDOW_ROLE") == "WM_WINDOW_ROLE(STRING) = \"main\"\n";
  EXPECT_EQ(mains, 1);
  d.program.stop();
}

TEST(DesktopE2e, BothDatabasesAreSqlCipherWithTheEngineLoaded) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  Desktop d(std::vector<std::string>{});
  ASSERT_TRUE(d.program.client);
  ASSERT_TRUE(d.open_settings()) << d.program.stderr_text();
  ASSERT_TRUE(d.program.past_start());
  EXPECT_EQ(d.program.stderr_text().find("init-app-failed-database"), std::string::npos) << d.program.stderr_text();
  for (const auto& database : {d.home.stores_database, d.home.extensions_database}) {
    SCOPED_TRACE(database.filename().string());
    const std::string version = d.home.query(database, "PRAGMA cipher_version;");
    EXPECT_TRUE(version.starts_with("4.")) << version;
  }
  // A store reads and writes with the page's engine in the process.
  EXPECT_TRUE(d.program.call("feature_usersettings_set_enable_watch_directories", {{"enabled", true}}).ok);
  EXPECT_EQ(d.program.call("feature_usersettings_get_enable_watch_directories").value, true);
  d.program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
