// The open panels through the real binary's socket: headless, answered from
// the test build's queue, and on a desktop of the test's own, the real GTK
// choosers driven with xdotool as a user would (Ctrl+L, a path, Return).
// Also the about view's licence save through the real save chooser.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "e2e/desktop_env.hpp"
#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "platform/x_server.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

// ---------------------------------------------------------------- headless

class DialogHeadlessE2e : public ::testing::Test {
 protected:
  PrivateHome home;
  Running program{home};

  void SetUp() override { ASSERT_TRUE(program.client); }
  test_support::Answer call(std::string_view cmd, const json& args = json::object()) { return program.call(cmd, args); }
  void queue(const json& paths) { ASSERT_TRUE(call("__test_queue_open_dialog_answer", {{"paths", paths}}).ok); }
  json asked() { return call("__test_open_dialogs").value; }
};

TEST_F(DialogHeadlessE2e, TheOptionsChooseThePanelAndItsAnswerComesBackInOrder) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  struct Case {
    json options;
    json panel;  // form, startFolder, title, filters
  };
  const json video = {{"name", "Video"}, {"extensions", {"mp4", "mov"}}};
  const Case cases[] = {
      {json::object(), {"one_file", "", "", json::array()}},
      {{{"multiple", true}, {"filters", {video}}, {"title", "Add"}}, {"files", "", "Add", {video}}},
      // Filters have no place in the folder forms; an empty start is none.
      {{{"directory", true}, {"filters", {video}}, {"defaultPath", ""}}, {"one_folder", "", "", json::array()}},
      {{{"directory", true}, {"multiple", true}, {"defaultPath", "/srv"}}, {"folders", "/srv", "", json::array()}},
      {json::array({nullptr, nullptr, "/srv", "T", json::array({json::array({"Video", {"mp4", "mov"}})})}),
       {"one_file", "/srv", "T", {video}}},
  };
  json expected = json::array();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    queue({"/in/b.mp4", "/in/a.mp4"});
    const auto answer = call("feature_dialog_open", {{"options", c.options}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value, json({"/in/b.mp4", "/in/a.mp4"}));
    expected.push_back({{"window", "main"}, {"form", c.panel[0]}, {"startFolder", c.panel[1]},
                        {"title", c.panel[2]}, {"filters", c.panel[3]}});
  }
  EXPECT_EQ(asked(), expected);
}

TEST_F(DialogHeadlessE2e, WrongOptionsAreRefusedBeforeAnyPanelAndACancelIsAnEmptyList) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  const std::pair<json, std::string> refused[] = {
      {{{"multiple", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"filters", {{{"name", "V"}}}}}, "missing field `extensions`"},
      {json::array({true, false}), "invalid length 2"},
      {json::array({true, false, nullptr, nullptr, nullptr, nullptr}), "invalid length 6"},
      {{{"filters", {{{"name", "V"}, {"extensions", {"*"}}}}}}, "pattern or path character"},
  };
  for (const auto& [options, message] : refused) {
    SCOPED_TRACE(options.dump());
    const auto answer = call("feature_dialog_open", {{"options", options}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.error().find(message), std::string::npos) << answer.text;
  }
  const auto missing = call("feature_dialog_open");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, json("invalid args `options` for command `feature_dialog_open`: command "
                                "feature_dialog_open missing required key options"));
  EXPECT_EQ(asked(), json::array());

  // A cancel, in both commands.
  queue(json::array());
  EXPECT_EQ(call("feature_dialog_open", {{"options", {{"directory", true}}}}).value, json::array());
  queue(json::array());
  const auto picked = call("feature_dialog_pick_files_or_folders");
  ASSERT_TRUE(picked.ok) << picked.text;
  EXPECT_EQ(picked.value, json::array());
  EXPECT_EQ(asked().at(1), json({{"window", "main"}, {"form", "files_or_folders"}, {"startFolder", ""},
                                 {"title", ""}, {"filters", json::array()}}));
}

// ---------------------------------------------------------------- desktop

struct DesktopDialogs {
  test::XServer x{test::WindowManager::openbox};
  PrivateHome home;
  Running program;
  fs::path files = home.tmp.path() / "files";

  DesktopDialogs() {
    if (!x.ready()) {
      ADD_FAILURE() << x.error();
      return;
    }
    fs::create_directories(files);
    home.args = {"--password-store=basic"};
    program.launch(home.start(desktop_env(x)), home.socket);
    if (program.client && !eventually([&] { return !main_window().empty(); }, test_support::default_timeout))
      ADD_FAILURE() << "no main window\n" << program.stderr_text();
  }

  std::vector<std::string> windows(const std::string& kind) const { return program_windows(x, kind); }
  std::string main_window() const {
    const auto found = windows("main");
    return found.empty() ? std::string() : found.front();
  }
  // The one open dialog, once it is there; empty when none came.
  std::string dialog() const { return program_dialog(x); }
  // Each step's keys (an xdotool "key" or "type" line), into the dialog once
  // it has the focus.
  bool drive(const std::string& dialog, const std::vector<std::string>& steps) const {
    if (dialog.empty() || !x.xdotool("windowactivate --sync " + dialog)) return false;
    for (const auto& step : steps)
      if (!x.xdotool(step)) return false;
    return true;
  }
  // The call made on a connection of its own, answered once the panel closes.
  std::future<test_support::Answer> call_async(std::string cmd, json args) {
    return std::async(std::launch::async, [socket = home.socket, cmd = std::move(cmd), args = std::move(args)] {
      auto client = test_support::IpcClient::connect(socket);
      if (!client) return test_support::Answer{.ok = false, .value = client.error().render(), .text = {}};
      auto answer = client->call(cmd, args);
      if (!answer) return test_support::Answer{.ok = false, .value = answer.error().render(), .text = {}};
      return *answer;
    });
  }
  // Opens the panel, types the steps, then `finish` until it answers: a key
  // that comes before the chooser has taken in what was typed (its folder
  // still loading) does nothing and is given again.
  test_support::Answer choose(const std::string& cmd, const json& args, const std::vector<std::string>& steps,
                              const std::string& finish = "key Return") {
    // The last panel gone first: its window is not taken for the new one.
    EXPECT_TRUE(eventually([&] { return windows("dialog").empty(); }, test_support::default_timeout));
    auto pending = call_async(cmd, args);
    const std::string panel = dialog();
    EXPECT_FALSE(panel.empty()) << "no panel\n" << program.stderr_text();
    EXPECT_TRUE(drive(panel, steps));
    const bool answered = eventually([&] {
      if (pending.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
      if (windows("dialog") == std::vector<std::string>{panel}) static_cast<void>(drive(panel, {finish}));
      return pending.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    }, test_support::default_timeout);
    EXPECT_TRUE(answered) << program.stderr_text();
    return pending.get();
  }
  // Opens the panel, types `first`, then goes to the first bookmark (none:
  // stays) and selects all until the chooser holds `selection` (a folder
  // read in part holds less), and opens it.
  test_support::Answer choose_all(const std::string& cmd, const json& args, const std::vector<std::string>& first,
                                  const json& selection) {
    EXPECT_TRUE(eventually([&] { return windows("dialog").empty(); }, test_support::default_timeout));
    auto pending = call_async(cmd, args);
    const std::string panel = dialog();
    EXPECT_FALSE(panel.empty()) << "no panel\n" << program.stderr_text();
    EXPECT_TRUE(drive(panel, first));
    // The keys go again only while the selection is wrong, and it must read
    // right at two looks in a row: keys still on their way (a bookmark
    // reloads the folder and clears the selection) would change it under Open.
    json selected;
    int right = 0;
    EXPECT_TRUE(eventually([&] {
      selected = program.call("__test_open_dialog_selection").value;
      if (selected == selection) return ++right >= 2;
      right = 0;
      static_cast<void>(drive(panel, {"key alt+1", "key ctrl+a"}));
      return false;
    }, test_support::default_timeout, std::chrono::milliseconds(300))) << selected.dump();
    EXPECT_TRUE(drive(panel, {"key alt+o"}));
    EXPECT_EQ(pending.wait_for(test_support::default_timeout), std::future_status::ready);
    return pending.get();
  }
  // The chooser's first bookmark (Alt+1): a folder reached without a path.
  void bookmark(const fs::path& folder) const {
    fs::create_directories(home.tmp.path() / "config" / "gtk-3.0");
    std::ofstream(home.tmp.path() / "config" / "gtk-3.0" / "bookmarks") << "file://" << folder.string() << "\n";
  }
  fs::path touch(const std::string& name) const {
    const fs::path path = files / name;
    std::ofstream(path) << name;
    return path;
  }
};

// The location entry and a path.
std::vector<std::string> typed(const fs::path& path) {
  return {"key ctrl+l", "type --delay 20 '" + path.string() + "'"};
}

TEST(DialogDesktopE2e, OneFileSeveralFilesAFolderAndACancel) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  DesktopDialogs d;
  ASSERT_TRUE(d.program.client);
  const fs::path one = d.touch("one.mp4");
  auto answer = d.choose("feature_dialog_open", {{"options", json::object()}}, typed(one));
  EXPECT_EQ(answer.value, json({one.string()})) << answer.text;

  // Several: the three files of the start folder, all selected.
  const fs::path three = d.files / "three";
  fs::create_directories(three);
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) std::ofstream(three / name) << name;
  const json all_three = {(three / "a.mp4").string(), (three / "b.mp4").string(), (three / "c.mp4").string()};
  answer = d.choose_all("feature_dialog_open", {{"options", {{"multiple", true}, {"defaultPath", three.string()}}}},
                        {}, all_three);
  ASSERT_TRUE(answer.ok) << answer.text;
  std::vector<std::string> chosen = answer.value;
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(json(chosen), all_three);

  // Folders only, though a filter names the one file beside them.
  const json folder_options = {{"directory", true}, {"filters", {{{"name", "Video"}, {"extensions", {"mp4"}}}}}};
  d.bookmark(d.files);
  json several_folders = folder_options;
  several_folders["multiple"] = true;
  answer = d.choose_all("feature_dialog_open", {{"options", several_folders}}, {}, {three.string()});
  EXPECT_EQ(answer.value, json({three.string()})) << answer.text;

  answer = d.choose("feature_dialog_open", {{"options", folder_options}}, {}, "key Escape");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.value, json::array());

  // Refused before any panel: none was asked for besides the four above.
  answer = d.program.call("feature_dialog_open", {{"options", {{"multiple", "yes"}}}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(d.program.call("__test_open_dialogs").value.size(), 4u);
  EXPECT_TRUE(d.windows("dialog").empty());
}

TEST(DialogDesktopE2e, ANameThatIsNotUtf8ComesBackWithReplacementCharacters) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  DesktopDialogs d;
  ASSERT_TRUE(d.program.client);
  const fs::path odd = d.files / "odd";
  fs::create_directories(odd);
  std::ofstream(odd / std::string("bad\xff\xfe.mp4")) << "x";
  const json shown = {(odd / "bad\uFFFD\uFFFD.mp4").string()};
  const auto answer = d.choose_all("feature_dialog_open",
                                   {{"options", {{"multiple", true}, {"defaultPath", odd.string()}}}}, {}, shown);
  EXPECT_EQ(answer.value, shown) << answer.text;
}

TEST(DialogDesktopE2e, TheMixedPanelChoosesTwoFoldersAfterTheToggle) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  DesktopDialogs d;
  ASSERT_TRUE(d.program.client);
  const fs::path mixed = d.files / "mixed";
  for (const char* name : {"x", "y"}) fs::create_directories(mixed / name);
  std::ofstream(mixed / "z.mp4") << "z";
  d.bookmark(mixed);
  // Folders only, then all of them: z.mp4 is not a choice any more.
  const json both = {(mixed / "x").string(), (mixed / "y").string()};
  const auto answer = d.choose_all("feature_dialog_pick_files_or_folders", json::object(), {"key alt+f"}, both);
  ASSERT_TRUE(answer.ok) << answer.text;
  std::vector<std::string> chosen = answer.value;
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(json(chosen), both);
}

TEST(DialogDesktopE2e, TheLicenceSaveWritesTheTypedPathAndEscapeWritesNothing) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  DesktopDialogs d;
  ASSERT_TRUE(d.program.client);
  const fs::path target = d.files / "licences.md";
  const json args = {{"markdown", "# Licences\n"}, {"fileName", "proposed.md"}};
  auto answer = d.choose("feature_about_save_licences_markdown", args,
                         {"key ctrl+a", "type --delay 20 '" + target.string() + "'"});
  EXPECT_EQ(answer.value, json(true)) << answer.text;
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Licences\n");

  answer = d.choose("feature_about_save_licences_markdown", args, {}, "key Escape");
  EXPECT_EQ(answer.value, json(false)) << answer.text;
  EXPECT_FALSE(fs::exists(d.files / "proposed.md"));
}

}  // namespace
}  // namespace quenlo::e2e
