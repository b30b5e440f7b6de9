// The application menu: its model from the texts and the about section, the
// link URLs a click may open, and the rebuilds after configuration changes
// on the headless shell.
#include "features/appmenu/appmenu.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvane/config/config.hpp"
#include "features/l10n/localiser.hpp"
#include "features/l10n/text_bundle.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "shell/app.hpp"
#include "shell/headless/test_requests.hpp"
#include "support/eventually.hpp"
#include "support/running_shell.hpp"

namespace quenlo::features::appmenu {
namespace {

namespace models = remote_config_manifest;
using l10n::test::TextBundle;
using l10n::test::TextMap;

// An id without a text comes back as itself, so the expected menus below show raw ids wherever a
// test gave no text. The returned function owns the map and may outlive the call.
Texts texts_of(TextMap map) {
  return [map = std::move(map)](std::string_view id) {
    const auto it = map.find(id);
    return it == map.end() ? std::string(id) : it->second;
  };
}

models::AboutRemoteItem url_item(std::optional<std::string> id, std::string title, std::string url, bool primary,
                                 bool help) {
  models::about_item::Url item;
  item.id = std::move(id);
  item.title = std::move(title);
  item.url = std::move(url);
  item.include_in_primary_menu = primary;
  item.include_in_app_menu_help = help;
  return item;
}

// An entry without a URL: it takes up a position in the list but never becomes a link.
models::AboutRemoteItem text_item() {
  models::about_item::Text item;
  item.title = "Licence";
  item.text = "Some text";
  return item;
}

// Goes through the headless shell's JSON text of the menu, so the expectations compare what that
// shell writes out and not the C++ structures.
nlohmann::json dump(const shell::Menu& menu) {
  return nlohmann::json::parse(shell::headless::menu_text(menu, 0).str())["submenus"];
}

// One line per entry: "-" a separator, "label#id[accelerator]" an own
// item, "label(role)[accelerator]" a standard one.
std::vector<std::string> lines(const nlohmann::json& submenu) {
  std::vector<std::string> out;
  for (const auto& item : submenu["items"]) {
    // Separators are done with before the label is read, because reading a key that is absent from
    // a const JSON object is not allowed. The optional keys further down are tested with contains
    // for the same reason.
    if (item["kind"] == "separator") {
      out.emplace_back("-");
      continue;
    }
    std::string line = item["label"].get<std::string>();
    if (item.contains("role")) line += "(" + item["role"].get<std::string>() + ")";
    if (item.contains("id")) line += "#" + item["id"].get<std::string>();
    if (item.contains("accelerator")) line += "[" + item["accelerator"].get<std::string>() + "]";
    out.push_back(std::move(line));
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(AppMenuModel, WithoutAboutSectionTheFourSubmenusInOrderAndNoLinks) {
  // Only three texts are given, so the other own items appear under their ids, while the standard
  // items such as Undo and Minimize have fixed English labels that do not go through the texts.
  const MenuModel model = menu_model(texts_of({{"common_app_name_short", "Quenlo"},
                                               {"app_menu_item_settings_title", "Settings…"},
                                               {"app_menu_parent_edit_title", "Edit"}}),
                                     std::nullopt, "Quenlo");
  const nlohmann::json submenus = dump(model.menu);
  ASSERT_EQ(submenus.size(), 4u);
  EXPECT_EQ(submenus[0]["label"], "Quenlo");
  EXPECT_EQ(lines(submenus[0]),
            (Lines{"app_menu_item_about_title(about)", "-", "Settings…#settings[Ctrl+,]",
                   "app_menu_item_files_history_title#settings_jobs_history",
                   "app_menu_item_updates_title#settings_software_update", "-", "Quit Quenlo(quit)[Ctrl+Q]"}));
  EXPECT_EQ(submenus[1]["label"], "Edit");
  EXPECT_EQ(lines(submenus[1]), (Lines{"-", "Undo(undo)", "Redo(redo)", "-", "Cut(cut)", "Copy(copy)", "Paste(paste)",
                                       "Select All(select_all)"}));
  EXPECT_EQ(lines(submenus[2]), (Lines{"Toggle Full Screen(toggle_fullscreen)"}));
  // This submenu is checked by its id, which belongs to the submenu itself and not to an item in
  // it; a later test relies on that when it tries to click it.
  EXPECT_EQ(submenus[3]["id"], "quenlo_window");
  EXPECT_EQ(lines(submenus[3]), (Lines{"Minimize(minimize)", "Zoom(zoom)", "Close Window(close_window)", "-"}));
  EXPECT_TRUE(model.links.empty());
  EXPECT_FALSE(model.menu.about.copyright);
}

TEST(AppMenuModel, PositionsCountEveryItemAndFlagsPickTheMenus) {
  struct Case {
    const char* name;
    std::vector<models::AboutRemoteItem> items;
    Lines primary;  // the link block of the application submenu
    Lines help;     // the Help submenu; none when empty
    std::vector<RemoteMenuItem> links;
  };
  // The number in a link's id is the item's index in the whole list, not among the links: the text
  // item takes 0, so Site gets 1 and Docs gets 2. An item with both flags yields two links with
  // the same number, told apart by their prefix.
  const std::vector<Case> cases{
      {"text, primary, help",
       {text_item(), url_item(std::nullopt, "Site", "https://a.example/", true, false),
        url_item(std::nullopt, "Docs", "https://b.example/", false, true)},
       {"Site#primary_url_1"},
       {"Docs#help_url_2"},
       {{"primary_url_1", "Site", "https://a.example/"}, {"help_url_2", "Docs", "https://b.example/"}}},
      {"one item in both",
       {url_item(std::nullopt, "Both", "https://c.example/", true, true)},
       {"Both#primary_url_0"},
       {"Both#help_url_0"},
       {{"primary_url_0", "Both", "https://c.example/"}, {"help_url_0", "Both", "https://c.example/"}}},
      {"no flags", {text_item(), url_item(std::nullopt, "None", "https://d.example/", false, false)}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    models::AboutRemoteConfig about;
    about.about_metadata.copyright = "© Quenlo";
    about.items = c.items;
    const MenuModel model = menu_model(texts_of({}), about, "Quenlo");
    const nlohmann::json submenus = dump(model.menu);
    // Without links this submenu has seven entries, so five from the front and two from the back
    // meet and the block is empty. One link makes nine entries, and the block then holds a
    // separator and the link.
    Lines application = lines(submenus[0]);
    // The link block stands between the updates item and the separator before Quit.
    Lines block(application.begin() + 5, application.end() - 2);
    // The separator belongs to the block: it is expected only if there are links, so that no two
    // separators follow each other.
    EXPECT_EQ(block, c.primary.empty() ? Lines{} : [&] {
      Lines with{"-"};
      with.insert(with.end(), c.primary.begin(), c.primary.end());
      return with;
    }()) << c.name;
    // Help exists only when an item asks for it, and then comes fifth, after the window submenu.
    ASSERT_EQ(submenus.size(), c.help.empty() ? 4u : 5u) << c.name;
    if (!c.help.empty()) {
      EXPECT_EQ(submenus[4]["label"], "app_menu_parent_help_title") << c.name;
      EXPECT_EQ(lines(submenus[4]), c.help) << c.name;
    }
    EXPECT_EQ(model.links, c.links) << c.name;
    EXPECT_EQ(model.menu.about.copyright, "© Quenlo") << c.name;
    EXPECT_FALSE(model.menu.about.credits) << c.name;
  }
}

TEST(AppMenuModel, ALinkIsLabelledByItsTranslationElseByItsTitle) {
  const std::vector<models::AboutRemoteItem> items{
      url_item("blog", "Blog", "https://a.example/", true, false),
      url_item("faq", "FAQ", "https://b.example/", true, false),
      url_item(std::nullopt, "Plain", "https://c.example/", true, false),
  };
  // The item's id becomes part of the text id: "blog" is looked up as
  // app_menu_remote_item_blog_title. For "faq" the lookup just returns the text id, which has to
  // count as no translation, so the title is used. The third item has no id to look up.
  const auto links =
      link_items(items, LinkSelector::primary, texts_of({{"app_menu_remote_item_blog_title", "Das Blog"}}));
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].text, "Das Blog");
  EXPECT_EQ(links[1].text, "FAQ");
  EXPECT_EQ(links[2].text, "Plain");
}

TEST(AppMenuLinks, OnlyAnHttpsUrlWithAHostMayBeOpened) {
  for (const char* url : {"https://quenlo.example/help", "https://quenlo.example", "https://a.example:8443/x?y=1#z"})
    EXPECT_TRUE(check_link_url(url)) << url;
  // 18 characters of prefix and 3,000 of path make 3,018, well formed apart from the length.
  const std::string long_url = "https://a.example/" + std::string(3000, 'a');
  // The scheme is compared exactly and at the very start, so capitals and a leading dash are
  // refused as "not https". Each case expects the id of one particular reason, so the order of the
  // checks matters where a URL breaks several rules.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"file:///etc/passwd", "app-menu-url-not-https"}, {"http://a.example/", "app-menu-url-not-https"},
      {"-https://a.example/", "app-menu-url-not-https"}, {"--help", "app-menu-url-not-https"},
      {"HTTPS://a.example/", "app-menu-url-not-https"},  {"", "app-menu-url-not-https"},
      {"https://", "app-menu-url-no-host"},              {"https:///path", "app-menu-url-no-host"},
      {"https://user@a.example/", "app-menu-url-userinfo"}, {"https://a.example/ x", "app-menu-url-invalid-character"},
      {"https://a.example/\n", "app-menu-url-invalid-character"}, {long_url, "app-menu-url-too-long"},
  };
  for (const auto& [url, id] : refused) {
    auto checked = check_link_url(url);
    ASSERT_FALSE(checked) << url;
    // Only the start is compared, which leaves the message free to carry details after the id.
    EXPECT_TRUE(checked.error().message().starts_with(id)) << url << ": " << checked.error().message();
  }
}

// One call of the report sink, copied so that it stays valid after the call. The payload is JSON
// null when the report had none.
struct Report {
  std::string id;
  nlohmann::json payload;
};

class AppMenuOnShell : public ::testing::Test {
 protected:
  AppMenuOnShell() {
    app().manage(std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value()));
    // The app gets a copy of the localiser while the tests go on changing localiser_, so they rely
    // on both sharing their bundles.
    app().manage(std::make_shared<l10n::Localiser>(localiser_));
    app().manage(mediator_);
    EXPECT_TRUE(localiser_.replace_locked_value(
        l10n::BundleSlot::Fallback, std::make_shared<TextBundle>(TextMap{{"app_menu_item_settings_title", "Settings"}})));
    // The sink can be called from a runtime thread while the test reads, hence the mutex. It
    // captures the fixture, so the list it fills has to outlive the app.
    app().set_report_sink([this](std::string_view id, const Error&, const nlohmann::json* payload) {
      std::lock_guard lock(mutex_);
      reports_.push_back({std::string(id), payload ? *payload : nlohmann::json()});
    });
  }

  shell::headless::HeadlessApp& app() { return shell_.app(); }
  std::shared_ptr<shell::MenuBar> bar() { return app().state().get<shell::MenuBar>(); }
  // Gives an empty string while there is no menu or no such item, so a test can poll it before the
  // first build.
  std::string settings_label() {
    auto menu = bar()->menu();
    if (!menu) return {};
    const shell::MenuItem* item = shell::find_own_item(*menu, "settings");
    return item ? item->label : std::string();
  }
  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  // The order of the members matters. The mutex and the list come before the shell, so they are
  // destroyed after it and the sink never writes to dead members. The mediator and the localiser
  // come after it because their initialisers call app().
  std::mutex mutex_;
  std::vector<Report> reports_;
  test_support::RunningShell shell_;
  std::shared_ptr<corvane::config_change::Mediator> mediator_ =
      std::make_shared<corvane::config_change::Mediator>(app());
  // The path lies under /nonexistent and the secrets are held in a memory store, so the localiser
  // has to be created without a usable store file.
  service::kv_store::KvDatabase db_{"/nonexistent/stores.db", false,
                                    {service::sql::encryption_key::DatabaseEncryptionKey(),
                                     std::make_shared<service::secure_storage::SecureStorage>(
                                         std::make_shared<platform::MemorySecretStore>()),
                                     {}}};
  l10n::Localiser localiser_ = l10n::Localiser::create(app(), db_, "l10n").value();
};

TEST_F(AppMenuOnShell, ALinkClickOpensHttpsOnlyAndReportsTheRest) {
  // Fills the link table directly, without building a menu, so the URLs are checked at the click
  // and not only when a menu is made. Two of the three must be refused there.
  remote_menu_urls().replace({{"help_url_0", "x", "https://quenlo.example/help"},
                              {"primary_url_1", "y", "file:///etc/passwd"},
                              {"help_url_2", "z", "-https://quenlo.example/"}});
  handle_menu_event(app(), "help_url_0");
  handle_menu_event(app(), "primary_url_1");
  handle_menu_event(app(), "help_url_2");
  handle_menu_event(app(), "help_url_9");  // of no build: nothing
  EXPECT_EQ(app().opened_urls(), std::vector<std::string>{"https://quenlo.example/help"});
  // Four clicks give two reports: the good link opens and the unknown id is ignored silently. The
  // payload key is help_url even for a link of the primary menu.
  const auto seen = reports();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, "open-help-menu-url-error");
  EXPECT_EQ(seen[0].payload, (nlohmann::json{{"help_url", "file:///etc/passwd"}}));
  EXPECT_EQ(seen[1].payload, (nlohmann::json{{"help_url", "-https://quenlo.example/"}}));
  // The table is reached through a free function and outlives the fixture, so it is emptied for
  // the tests that follow. The click after it shows that an id from an earlier table no longer
  // opens anything.
  remote_menu_urls().replace({});
  handle_menu_event(app(), "help_url_0");
  EXPECT_EQ(app().opened_urls().size(), 1u);
}

TEST_F(AppMenuOnShell, TheMenuIsBuiltAgainOnKindsZeroFourAndFiveOnly) {
  using corvane::config_change::ChangeKind;
  // The main loop runs only while this function does, and a build needs the main thread, so
  // everything that waits for a rebuild has to happen inside.
  shell_.run([&] {
    app().spawn(setup_app_menu(app()));
    // Built, then once more after subscribing.
    ASSERT_TRUE(test_support::eventually([&] { return bar()->generation() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(settings_label(), "Settings");
    // Changing the bundle must not rebuild the menu by itself. The new label therefore shows up
    // only once a notice has caused a build, which makes it a marker for the locale notice below.
    ASSERT_TRUE(localiser_.replace_locked_value(
        l10n::BundleSlot::Active,
        std::make_shared<TextBundle>(TextMap{{"app_menu_item_settings_title", "Einstellungen"}})));
    localiser_.set_use_active(true);
    for (ChangeKind kind : {ChangeKind::DependenciesChanged, ChangeKind::PredefinedPresetsChanged,
                            ChangeKind::MediaTypesMappingChanged, ChangeKind::LocaleChanged})
      corvane::config_change::notify(*mediator_, kind);
    // Notices are taken in order: once the locale's rebuild is in, the three before it were handled.
    ASSERT_TRUE(test_support::eventually([&] { return settings_label() == "Einstellungen"; },
                                         std::chrono::seconds(60)));
    // Two builds from the setup and one from the locale make three, so neither the new bundle nor
    // the three notices before it caused a build.
    EXPECT_EQ(bar()->generation(), 3u);
    for (ChangeKind kind : {ChangeKind::RemoteConfigManifestLoaded, ChangeKind::LocalisationChanged})
      corvane::config_change::notify(*mediator_, kind);
    // Both notices count, one build each: 3 + 2 = 5.
    EXPECT_TRUE(test_support::eventually([&] { return bar()->generation() == 5; }, std::chrono::seconds(60)));
  });
  EXPECT_TRUE(reports().empty());
}

TEST_F(AppMenuOnShell, OwnItemsOpenTheirSettingsPagesOnceTheMenuIsBuilt) {
  // Nothing has been built yet, so the click finds no item and is not taken.
  EXPECT_FALSE(bar()->activate_item("settings"));
  // A leftover link from before the build, put there to show that building replaces the table and
  // does not add to it.
  remote_menu_urls().replace({{"primary_url_0", "x", "https://quenlo.example/"}});
  // Empty while the settings window does not exist, so it can be polled before the first click has
  // opened it.
  const auto settings_url = [&] {
    auto window = app().get_window("settings");
    return window ? window->state().url : std::string();
  };
  // Activates the item on the main thread and waits for it, which is why the lambda may write to a
  // local by reference.
  const auto click = [&](const char* id) {
    bool taken = false;
    EXPECT_TRUE(runtime::run_on_main_thread_blocking([&] { taken = bar()->activate_item(id); }));
    return taken;
  };
  shell_.run([&] {
    app().spawn(setup_app_menu(app()));
    ASSERT_TRUE(test_support::eventually([&] { return bar()->generation() == 2; }, std::chrono::seconds(60)));
    // The build replaced the links: without an about section there are none.
    EXPECT_FALSE(remote_menu_urls().find("primary_url_0"));
    EXPECT_FALSE(click("primary_url_0"));
    // An id of a submenu, not of an item, so there is nothing to activate.
    EXPECT_FALSE(click("quenlo_window"));
    // Each step expects a page other than the one before, so a click that did nothing would be
    // noticed. The last page is not the general one, which lets the accelerator check below prove
    // a change as well.
    for (const auto& [id, url] : std::vector<std::pair<const char*, std::string>>{
             {"settings_jobs_history", "/settings/jobs-history"},
             {"settings", "/settings/general"},
             {"settings_software_update", "/settings/software-update"}}) {
      ASSERT_TRUE(click(id)) << id;
      // Polled, because the click only says that the item was taken; the window may reach its page
      // later.
      EXPECT_TRUE(test_support::eventually([&] { return settings_url() == url; }, std::chrono::seconds(60)))
          << id << ": " << settings_url();
    }
    // Ctrl+comma, as the windows hand it over.
    ASSERT_TRUE(runtime::run_on_main_thread_blocking([&] { EXPECT_TRUE(bar()->activate_accelerator(',')); }));
    EXPECT_TRUE(test_support::eventually([&] { return settings_url() == "/settings/general"; },
                                         std::chrono::seconds(60)));
  });
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(reports().empty()) << reports().front().id;
}

TEST_F(AppMenuOnShell, AFailedFirstBuildIsReportedAndSetsUpNeitherHandlerNorRebuilds) {
  // Once the loop has ended nothing reaches the main thread: the build fails.
  shell_.run([] {});
  auto task = setup_app_menu(app());
  // Runs the setup on the shell's runtime and blocks until it has ended, so the checks below see
  // its final state without polling. An exception from the setup would be rethrown here.
  boost::asio::co_spawn(shell_.rt().io(), std::move(task), boost::asio::use_future).get();
  const auto seen = reports();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, "init-app-failed-app-menu-setup");
  // No menu was set, and the empty subscriber list below shows that the setup stopped before it
  // subscribed to configuration changes, so no later notice can start a rebuild.
  EXPECT_EQ(bar()->generation(), 0u);
  auto subscribers = mediator_->senders();
  ASSERT_TRUE(subscribers);
  EXPECT_TRUE(subscribers->empty());
}

}  // namespace
}  // namespace quenlo::features::appmenu
