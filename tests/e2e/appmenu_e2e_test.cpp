// The application menu of the real program on a desktop of the test's own:
// its model from the signed about section and the translations, the
// rebuild after a locale change, the settings pages it opens, and the link
// items, of which only https ones reach the system's handler (a stub
// desktop entry in the test's own data directory).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/content_host.hpp"
#include "e2e/desktop_env.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"
#include "platform/x_server.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

// Text, primary, help, both, and a file URL in the primary menu.
constexpr const char* kAbout =
    R"({"about_metadata":{"copyright":"(c) Quenlo","credits":"Ada\nGrace"},"items":[)"
    R"({"type":"text","id":null,"title":"Thanks","text":"To all","include_in_about":true},)"
    R"({"type":"url","id":"site","title":"Site","url_title":"","url":"https://site.test/",)"
    R"("include_in_app_menu_help":false,"include_in_primary_menu":true,"include_in_about":false},)"
    R"({"type":"url","id":"docs","title":"Docs","url_title":"","url":"https://docs.test/a?b=1",)"
    R"("include_in_app_menu_help":true,"include_in_primary_menu":false,"include_in_about":false},)"
    R"({"type":"url","id":null,"title":"Both","url_title":"","url":"https://both.test/",)"
    R"("include_in_app_menu_help":true,"include_in_primary_menu":true,"include_in_about":false},)"
    R"({"type":"url","id":null,"title":"Local","url_title":"","url":"file:///etc/passwd",)"
    R"("include_in_app_menu_help":false,"include_in_primary_menu":true,"include_in_about":false}]})";

// The docs title exists only in German, so the English menu must take that link's title from the
// about section, and the German one takes it from here.
const json kCore = {{"en", "app_menu_item_settings_title = Settings…\n"},
                    {"de", "app_menu_item_settings_title = Einstellungen…\n"
                           "app_menu_remote_item_docs_title = Handbuch\n"}};

// A private home, X server and running program, with the steps to publish content and read the
// menu back. The helpers that use ASSERT return only from themselves, so a caller must check for a
// fatal failure before going on.
struct MenuDesktop {
  ContentHome home;
  test::XServer x{test::WindowManager::openbox};
  fs::path handled = home.tmp.path() / "handled.txt";
  Running program;
  // Shared by the manifest and the translations and raised before each use: the manifest gets 1,
  // core 2 and react 3.
  int published = 0;

  void publish(const std::string& side, const std::string& text) {
    auto signed_file = home.publish_translations(side, text, ++published);
    ASSERT_TRUE(signed_file) << signed_file.error().render();
  }

  // The https handler of this home's desktop: writes how many arguments it
  // got and each of them.
  void install_https_stub() {
    // The script writes the argument count first, then each argument on its own line. It appends,
    // so a second run would lengthen the file instead of hiding behind the first.
    const fs::path script = home.tmp.path() / "https-stub.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << handled.string() << "'\n";
    // Without the execute permission the desktop entry's Exec line could not start the script.
    fs::permissions(script, fs::perms::owner_all);
    const fs::path applications = home.tmp.path() / "data" / "applications";
    fs::create_directories(applications);
    std::ofstream(applications / "quenlo-test-https.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stub\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    // The same list goes into both the data and the config directory, so the stub is the https
    // default whichever of them is consulted.
    const std::string list =
        "[Default Applications]\nx-scheme-handler/https=quenlo-test-https.desktop\n"
        "[Added Associations]\nx-scheme-handler/https=quenlo-test-https.desktop;\n";
    std::ofstream(applications / "mimeapps.list") << list;
    fs::create_directories(home.tmp.path() / "config");
    std::ofstream(home.tmp.path() / "config" / "mimeapps.list") << list;
  }

  // Content is served and published, and the https handler installed, before the program launches,
  // so that its first reads already find them.
  void start() {
    ASSERT_TRUE(x.ready()) << x.error();
    auto served = home.serve(std::nullopt);
    ASSERT_TRUE(served) << served.error().render();
    home.serve_translations();
    auto manifest = home.publish_manifest(
        features::remote_config_manifest::test::document(
            {{"about", kAbout},
             {"predefined_presets", R"({"video":{"quality":{"type":"high"}},"image":{},"gif":{},"pdf":{}})"},
             {"presets_options",
              R"({"video":{"sections":[]},"image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})"},
             {"dependencies_sideloaded", R"({"linux-x64":{"executables":[]}})"}}),
        ++published);
    ASSERT_TRUE(manifest) << manifest.error().render();
    publish("core", kCore.dump());
    publish("react", json{{"en", "loading = Loading\n"}, {"de", "loading = Lädt\n"}}.dump());
    install_https_stub();
    home.args.clear();
    Env env = desktop_env(x);
    // The other locale variables can override LANG, so they are cleared along with it. The
    // machine's own language then can't decide which texts the menu starts with.
    env["LANG"] = "C";
    env["LANGUAGE"] = std::nullopt;
    env["LC_ALL"] = std::nullopt;
    env["LC_MESSAGES"] = std::nullopt;
    program.launch(home.start_with_config(env), home.socket);
    // Every later helper talks to the program through this client, so a start without one must end
    // here.
    ASSERT_TRUE(program.client);
  }

  json menu() { return program.call("__test_menu").value; }
  // The submenu's entries as "label#id[accelerator]" or "label(role)".
  static std::vector<std::string> entries(const json& submenu) {
    std::vector<std::string> out;
    for (const auto& item : submenu.at("items")) {
      // A separator has no label to read, so it becomes a bare dash and keeps its place in the
      // order.
      if (item.at("kind") == "separator") {
        out.emplace_back("-");
        continue;
      }
      std::string line = item.at("label").get<std::string>();
      // Role, id and accelerator are optional and are added in this order, so an entry with a role
      // and a shortcut reads "Quit Quenlo(quit)[Ctrl+Q]".
      if (item.contains("role")) line += "(" + item.at("role").get<std::string>() + ")";
      if (item.contains("id")) line += "#" + item.at("id").get<std::string>();
      if (item.contains("accelerator")) line += "[" + item.at("accelerator").get<std::string>() + "]";
      out.push_back(std::move(line));
    }
    return out;
  }
  // Until the menu holds the about section's links and `settings_label`.
  bool menu_with(const std::string& settings_label) {
    // The menu is rebuilt while the program runs, so it is asked for again on each try. An answer
    // that is no object, or has another number of submenus, counts as not ready.
    return eventually([&] {
      const json m = menu();
      if (!m.is_object() || m.at("submenus").size() != 5) return false;
      const auto application = entries(m.at("submenus").at(0));
      // The label is compared together with id and shortcut, so a translated title on some other
      // item can't satisfy the wait.
      return std::find(application.begin(), application.end(), settings_label + "#settings[Ctrl+,]") !=
             application.end();
    }, test_support::default_timeout);
  }
  std::string settings_url() {
    const json state = program.call("__test_window_state", {{"label", "settings"}}).value;
    // Without a settings window the state is no object and the address is empty, so the polls
    // below simply go on.
    return state.is_object() ? state.value("url", "") : std::string();
  }
  std::string main_window() const {
    // The program can own several visible windows, so each one's role is asked for and only the
    // one whose role is exactly "main" is returned. The comparison includes the newline that xprop
    // prints.
    std::istringstream ids(x.run("xdotool search --onlyvisible --classname quenlo"));
    for (std::string id; std::getline(ids, id);)
      if (x.run("xprop -id " + id + " WM_WINDOW_ROLE") == "WM_WINDOW_ROLE(STRING) = \"main\"\n") return id;
    return {};
  }
};

TEST(AppMenuDesktopE2e, TheMenuFollowsTheAboutSectionAndTheLocaleAndItsItemsAct) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  MenuDesktop d;
  d.start();
  // A failed ASSERT inside start() leaves only that function; without this check the test would go
  // on with a program that may not be running.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(d.menu_with("Settings…")) << d.menu().dump() << d.program.stderr_text();

  const json m = d.menu();
  const json& submenus = m.at("submenus");
  // The number in a link's id is its position in the about section's items, counted from 0 and
  // including those not shown. Thanks is 0, so Site is 1, and Docs at 2 is skipped here because it
  // belongs to the help menu. The invisible characters around the name in the About label are
  // Unicode isolates, which are part of the text.
  EXPECT_EQ(MenuDesktop::entries(submenus.at(0)),
            (std::vector<std::string>{"About \u2068Quenlo\u2069(about)", "-", "Settings…#settings[Ctrl+,]",
                                      "Files history#settings_jobs_history",
                                      "Check for updates…#settings_software_update", "-",
                                      "Site#primary_url_1", "Both#primary_url_3", "Local#primary_url_4", "-",
                                      "Quit Quenlo(quit)[Ctrl+Q]"}));
  EXPECT_EQ(submenus.at(3).at("id"), "quenlo_window");
  // Both is listed in two menus and keeps the position 3 in each, with the prefix telling the
  // entries apart.
  EXPECT_EQ(MenuDesktop::entries(submenus.at(4)), (std::vector<std::string>{"Docs#help_url_2", "Both#help_url_3"}));
  EXPECT_EQ(m.at("about"), json({{"copyright", "(c) Quenlo"}, {"credits", "Ada\nGrace"}}));

  // A new locale after the start: the texts follow.
  ASSERT_TRUE(d.program.call("feature_l10n_set_locale", {{"locale", "de"}}).ok);
  // The rebuild happens after the call has returned, so the new label has to be awaited before the
  // help menu is compared.
  ASSERT_TRUE(d.menu_with("Einstellungen…")) << d.menu().dump();
  // Docs is translated through its id. Both has a null id, hence no key to look up, and keeps the
  // title from the about section.
  EXPECT_EQ(MenuDesktop::entries(d.menu().at("submenus").at(4)),
            (std::vector<std::string>{"Handbuch#help_url_2", "Both#help_url_3"}));

  // Ctrl+comma in the main window opens the general page; the history item its own page.
  const std::string main = d.main_window();
  ASSERT_FALSE(main.empty()) << d.program.stderr_text();
  // The key press goes to the focused window, so the main window is activated first, and --sync
  // waits until that has happened.
  ASSERT_TRUE(d.x.xdotool("windowactivate --sync " + main));
  ASSERT_TRUE(d.x.xdotool("key ctrl+comma"));
  EXPECT_TRUE(eventually([&] { return d.settings_url() == "/settings/general"; }, test_support::default_timeout))
      << d.settings_url();
  // The settings window is already open on the general page, so this also shows that the item
  // moves it to another page.
  EXPECT_EQ(d.program.call("__test_menu_click", {{"id", "settings_jobs_history"}}).value, json(true));
  EXPECT_TRUE(
      eventually([&] { return d.settings_url() == "/settings/jobs-history"; }, test_support::default_timeout))
      << d.settings_url();

  // A file URL runs nothing and is reported; an https one runs the handler once.
  EXPECT_EQ(d.program.call("__test_menu_click", {{"id", "primary_url_4"}}).value, json(true));
  // Waiting for the report before the next click keeps the two links apart: the refusal is
  // finished before the handler is expected to run.
  ASSERT_TRUE(eventually([&] {
    return d.program.stderr_text().find("open-help-menu-url-error") != std::string::npos;
  }, test_support::default_timeout)) << d.program.stderr_text();
  EXPECT_EQ(d.program.call("__test_menu_click", {{"id", "help_url_2"}}).value, json(true));
  // The file can exist before the script has written all of it, so its content is awaited
  // separately.
  ASSERT_TRUE(eventually([&] { return fs::exists(d.handled); }, test_support::default_timeout))
      << d.program.stderr_text();
  // The leading 1 is the argument count: the address arrived whole, with its query, as a single
  // argument. A run for the file URL would have put further lines in front.
  ASSERT_TRUE(eventually([&] { return test_support::read_file(d.handled) == "1\nhttps://docs.test/a?b=1\n"; },
                         test_support::default_timeout))
      << test_support::read_file(d.handled);
  // Reached only when no ASSERT above has failed, since those leave the test at once.
  d.program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
