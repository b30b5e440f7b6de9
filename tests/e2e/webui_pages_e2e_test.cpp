// Every page of the web UI in the real webview, once in the light and once in
// the dark theme: no refused load, no uncaught error, no serious or critical
// accessibility fault (axe-core), and a picture of each, with the main list
// empty and then holding files of every status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "e2e/holding_extension.hpp"
#include "e2e/webui_desktop.hpp"
#include "platform/keyring_session.hpp"
#include "support/eventually.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

// A row of the table: the picture's name, the window, the path its page
// reaches, and the call that brings it there, or else the address the window
// goes to (neither: the page is already up).
struct Page {
  std::string name;
  std::string window;
  std::string path;
  std::string cmd;
  json args = json::object();
  std::string url = {};
};

std::vector<Page> settings_pages() {
  std::vector<Page> pages;
  for (const char* page : {"general", "compression", "jobs-history", "main-window", "popover", "extensions",
                           "automation", "software-update", "about", "nonsense"})
    pages.push_back({std::string("settings-") + page, "settings", std::string("/settings/") + page,
                     "feature_settings_show_settings_window", {{"page", page}}});
  return pages;
}

// axe-core's source with a run over the document; answers each violation.
std::string audit_script() {
  const std::string axe = test_support::read_file(fs::path(QUENLO_AXE_DIR) / "axe.min.js");
  if (axe.empty()) return {};
  return axe + R"js(
;
if (typeof axe?.run !== 'function') throw new Error('axe-core did not load');
const { violations } = await axe.run(document, { resultTypes: ['violations'] });
return violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
                                targets: v.nodes.map((n) => n.target.join(' ')) }));)js";
}

std::string id_of(const json& files, const std::string& name) {
  for (const auto& [id, file] : files.items())
    if (fs::path(file.value("inputPath", "")).filename() == name) return id;
  return {};
}

// Only the files named held-... wait at the gate; the others go through.
bool hold_only_held(const fs::path& fixtures) {
  const fs::path file = fixtures / "video-optimizer.mjs";
  std::string code = test_support::read_file(file);
  const std::string wait = R"('while [ ! -e "$0" ])";
  const auto at = code.find(wait);
  const auto end = at == std::string::npos ? at : code.find("];", code.find("done'", at));
  if (end == std::string::npos) return false;
  code.insert(end, ", c.filesParams.inputFilePath");
  code.replace(at, wait.size(), R"('case "$1" in */held-*) ;; *) exit 0 ;; esac; while [ ! -e "$0" ])");
  std::ofstream(file) << code;
  return true;
}

struct Pages {
  WebDesktop d;
  fs::path gate = d.road.home.tmp.path() / "gate";
  fs::path pictures;
  bool dark = false;
  std::string audit = audit_script();

  // The program over the road with the holding video extension.
  void start(const std::string& theme) {
    dark = theme.ends_with(":dark");
    pictures = fs::path(QUENLO_WEBUI_PICTURES) / (dark ? "dark" : "light");
    fs::create_directories(pictures);
    ASSERT_FALSE(audit.empty()) << "scripts/test installs tests/reference/axe";
    d.fixtures = d.road.home.tmp.path() / "fixtures";
    ASSERT_TRUE(write_holding_fixtures(d.fixtures, gate) && hold_only_held(d.fixtures))
        << "the main-road video extension changed";
    d.start(theme);
  }

  // Brings the page up; a page the window showed before is marked, so that
  // its readiness is not taken for the new one's.
  bool open(const Page& page) {
    if (page.cmd.empty() && page.url.empty()) return d.page_ready(page.window, page.path);
    static_cast<void>(d.eval("globalThis.__left = true; return true", page.window));
    if (!page.url.empty()) {
      // The answer may be lost with the page it left.
      static_cast<void>(d.eval("location.assign(" + json(page.url).dump() + "); return true", page.window));
    } else {
      const auto opened = d.call(page.cmd, page.args);
      EXPECT_TRUE(opened.ok) << opened.text;
    }
    return eventually(
        [&] {
          const auto seen =
              d.eval("return [location.pathname, globalThis.__quenlo?.ready === true, globalThis.__left === true]",
                     page.window);
          return seen.ok && seen.value == json::array({page.path, true, false});
        },
        test_support::default_timeout, std::chrono::milliseconds(100));
  }

  void check(const Page& page, const std::string& picture) {
    SCOPED_TRACE(picture);
    ASSERT_TRUE(open(page)) << d.log();
    EXPECT_EQ(d.eval("return matchMedia('(prefers-color-scheme: dark)').matches", page.window).value, dark);

    const auto audited = d.eval(audit, page.window);
    ASSERT_TRUE(audited.ok && audited.value.is_array()) << audited.text;
    for (const json& v : audited.value) {
      const std::string impact = v.value("impact", "");
      std::cout << "axe " << (dark ? "dark " : "light ") << picture << ": " << impact << " " << v.value("id", "")
                << " (" << v.value("help", "") << ") " << v.at("targets").dump() << "\n";
      EXPECT_TRUE(impact != "serious" && impact != "critical") << v.dump(2);
    }
    // The audit is the user agent's script: it ran whatever the page's policy says.
    const json seen = d.diagnostics(page.window);
    EXPECT_EQ(seen.value("violations", json()), json::array()) << seen.dump(2);
    EXPECT_EQ(seen.value("errors", json()), json::array()) << seen.dump(2);

    const fs::path file = pictures / (picture + ".png");
    fs::remove(file);
    const auto shot = d.call("__test_snapshot", {{"label", page.window}, {"path", file.string()}});
    EXPECT_TRUE(shot.ok && shot.value.is_null()) << shot.text;
    EXPECT_EQ(test_support::read_file(file).substr(0, 8), "\x89PNG\r\n\x1a\n");
  }

  void add(const std::vector<fs::path>& paths, const char* mode) {
    json files = json::array();
    for (const fs::path& path : paths) files.push_back({{"absolutePath", path.string()}});
    const auto added = d.call("feature_mf_handle_files", {{"files", files},
                                                          {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                                                          {"newFilesMode", mode}});
    ASSERT_TRUE(added.ok) << added.text;
  }

  // The list once `done` holds for it, from its events as they come.
  json list_until(const std::function<bool(const json&)>& done) {
    json files;
    // A list that keeps changing without ever getting there fails as well.
    const auto deadline = std::chrono::steady_clock::now() + 4 * test_support::default_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = d.road.client->wait_event("media-handler-files");
      EXPECT_TRUE(event) << event.error().render() << "\nthe list last: " << files.dump() << "\n" << d.log();
      if (!event) return json();
      files = files_of(*event);
      if (done(files)) return files;
    }
    ADD_FAILURE() << "the list never got there: " << files.dump();
    return json();
  }

  // Copies of the road's clip, or files of `text`, named `stem-1.ext` ....
  std::vector<fs::path> make(const std::string& stem, const std::string& ext, int count,
                             const std::optional<std::string>& text = std::nullopt) {
    std::vector<fs::path> made;
    for (int i = 1; i <= count; ++i) {
      const fs::path file = d.road.clips / (stem + "-" + std::to_string(i) + ext);
      if (text)
        std::ofstream(file, std::ios::binary) << *text;
      else
        fs::copy_file(d.road.clip, file);
      made.push_back(file);
    }
    return made;
  }

  // 20 files: completed, failed, processing, queued and cancelled; the
  // only start is the first, on an empty list (a later one would run the
  // finished files again).
  json fill() {
    const auto count = [](const json& files, const std::string& stem, std::initializer_list<const char*> types) {
      int n = 0;
      for (const auto& [id, file] : files.items())
        if (fs::path(file.value("inputPath", "")).filename().string().starts_with(stem + "-"))
          for (const char* type : types) n += file.at("status").at("type") == type;
      return n;
    };
    EXPECT_TRUE(d.call("feature_usersettings_set_concurrent_jobs", {{"mediaType", "video"}, {"concurrentJobs", 8}}).ok);
    // Compressed, held, not videos at all or cut short, and images.
    std::vector<fs::path> first = make("done", ".mp4", 5);
    for (const fs::path& held : make("held", ".mp4", 4)) first.push_back(held);
    for (const fs::path& broken : make("broken", ".mp4", 4, std::string("not a video\n"))) first.push_back(broken);
    const std::string clip = test_support::read_file(d.road.clip);
    first.push_back(d.road.clips / "broken-5.mp4");
    std::ofstream(first.back(), std::ios::binary) << clip.substr(0, clip.size() / 3);
    for (const char* still : {"still-1.png", "still-2.png"}) {
      first.push_back(d.road.clips / still);
      const auto made = test_support::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240 -frames:v 1 '" +
                                                   first.back().string() + "' 2>&1");
      EXPECT_TRUE(made.ok()) << made.output;
    }
    add(first, "TRIGGER_IF_IDLE");
    list_until([&](const json& files) {
      return count(files, "done", {"completed"}) == 5 && count(files, "broken", {"error"}) == 5 &&
             count(files, "still", {"completed", "error", "idle"}) == 2 && count(files, "held", {"processing"}) == 4;
    });

    // With no free run, these wait.
    EXPECT_TRUE(d.call("feature_usersettings_set_concurrent_jobs", {{"mediaType", "video"}, {"concurrentJobs", 4}}).ok);
    std::vector<fs::path> waiting;
    for (int i = 5; i <= 8; ++i) waiting.push_back(d.road.clips / ("held-" + std::to_string(i) + ".mp4"));
    for (const fs::path& file : waiting) fs::copy_file(d.road.clip, file);
    add(waiting, "JUST_ADD");
    json files = list_until([&](const json& files) { return count(files, "held", {"pending"}) == 4; });

    // Two running ones cancelled (idle again, and left so): two waiting ones take their runs.
    for (const char* name : {"held-1.mp4", "held-2.mp4"}) {
      const auto cancelled = d.call("feature_mf_cancel_single_file", {{"id", id_of(files, name)}, {"force", false}});
      EXPECT_TRUE(cancelled.ok) << cancelled.text;
    }
    return list_until([&](const json& files) {
      int holding = 0;
      for (const auto& [id, file] : files.items())
        holding += file.at("status").value("stage", json::object()).value("id", "") == "hold";
      return files.size() == 20 && holding == 4 && count(files, "held", {"pending"}) == 2 &&
             count(files, "held", {"idle"}) == 2;
    });
  }

  // The held jobs end, so that the program stops without asking.
  void stop() {
    EXPECT_TRUE(d.call("feature_mf_cancel_all_files", {{"force", true}}).ok);
    std::ofstream(gate) << "open";
    d.road.stop();
  }
};

class WebUiPagesE2e : public ::testing::TestWithParam<const char*> {};

TEST_P(WebUiPagesE2e, EveryPageRendersCleanlyAndPassesTheAccessibilityAudit) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  Pages p;
  p.start(GetParam());
  ASSERT_FALSE(HasFatalFailure());

  // Before any file.
  const Page main{"main", "main", "/", "", {}};
  const Page traces{"debug-traces", "debug_traces", "/debug-traces", "", {}, "/debug-traces"};
  p.check(main, "main-empty");
  // The window opens for a job; without one, it is navigated.
  p.check({"", "debug_traces", "/debug-traces", "feature_ext_show_debug_traces_window", {{"jobId", "no-such-job"}}},
          "debug-traces-unknown-job");
  p.check(traces, "debug-traces-empty");

  const json files = p.fill();
  ASSERT_FALSE(HasFatalFailure());
  const json history = p.d.call("feature_ext_get_jobs_history", {{"offset", 0}, {"limit", 1}}).value;
  ASSERT_FALSE(history.value("items", json::array()).empty()) << history.dump();
  const std::string job = history["items"][0].value("id", "");
  const std::string image = id_of(files, "still-1.png");
  const std::string clip = id_of(files, "done-1.mp4");
  ASSERT_FALSE(job.empty() || image.empty() || clip.empty()) << history.dump() << files.dump();

  std::vector<Page> pages{
      main,
      {"debug-traces-job", "debug_traces", "/debug-traces", "feature_ext_show_debug_traces_window", {{"jobId", job}}},
      traces,
      {"media-preview-image", "media_preview", "/media-preview", "feature_filepreview_show_window",
       {{"fileId", image}, {"trim", false}}},
      {"media-preview-clip", "media_preview", "/media-preview", "feature_filepreview_show_window",
       {{"fileId", clip}, {"trim", false}}},
  };
  for (Page& page : settings_pages()) pages.push_back(std::move(page));
  for (const Page& page : pages) p.check(page, page.name);

  // Pictures are written where the test says, of a window that is there.
  for (const std::string& path : {std::string("relative.png"), std::string("/tmp/a\0b.png", 12)})
    EXPECT_EQ(p.d.call("__test_snapshot", {{"label", "main"}, {"path", path}}).error(), "invalid test request") << path;
  EXPECT_EQ(p.d.call("__test_snapshot", {{"label", "nope"}, {"path", (p.pictures / "x.png").string()}}).error(),
            "test-snapshot-no-window nope");
  EXPECT_EQ(p.d.call("__test_snapshot", {{"label", "main"}, {"path", "/nonexistent-dir/x.png"}}).error().rfind(
                "test-snapshot-failed ", 0),
            0u);
  p.stop();
}

INSTANTIATE_TEST_SUITE_P(Themes, WebUiPagesE2e, ::testing::Values("Adwaita", "Adwaita:dark"),
                         [](const auto& info) { return std::string(info.index == 0 ? "light" : "dark"); });

}  // namespace
}  // namespace quenlo::e2e
