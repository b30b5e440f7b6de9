// The debug-traces and media-preview pages in the real webview: they draw
// their file through the file proxy, list a job's traces in the core's order,
// follow a running job until it finishes, and narrow the rows by filter.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "e2e/holding_extension.hpp"
#include "e2e/webui_desktop.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

const json kClean = {{"violations", json::array()}, {"errors", json::array()}};

// The ids of the traces the core gives for `args` (a job and filters).
json trace_ids(WebDesktop& d, const json& args) {
  auto answer = d.call("feature_ext_get_debug_traces", args);
  EXPECT_TRUE(answer.ok) << answer.text;
  json ids = json::array();
  for (const json& item : answer.value.value("items", json::array())) ids.push_back(item.at("id"));
  return ids;
}

// What the traces page shows: its rows' ids and types, and the job's state.
constexpr const char* kShownRows = R"(
  const rows = [...document.querySelectorAll('.trace')];
  return { ids: rows.map((r) => r.dataset.id), types: rows.map((r) => r.dataset.type),
           state: document.querySelector('.traces-state')?.className ?? '' };)";

// Until `window` shows `url` (path and query) and its page has rendered.
bool shows(WebDesktop& d, const std::string& window, const std::string& url) {
  return eventually(
      [&] {
        const auto seen =
            d.eval("return [location.pathname + location.search, globalThis.__quenlo?.ready === true]", window);
        return seen.ok && seen.value == json::array({url, true});
      },
      test_support::default_timeout, std::chrono::milliseconds(100));
}

// Follows the traces page's link to the list of jobs.
bool open_the_list(WebDesktop& d) {
  return d.eval("setTimeout(() => document.querySelector('a.traces-back').click(), 0); return true", "debug_traces").ok &&
         shows(d, "debug_traces", "/debug-traces");
}

// Adds the files, started at once, and waits until none is waiting or
// running; their ids by path.
std::map<std::string, std::string> add_and_settle(WebDesktop& d, const std::vector<fs::path>& paths) {
  json files = json::array();
  for (const fs::path& path : paths) files.push_back({{"absolutePath", path.string()}});
  auto added = d.call("feature_mf_handle_files",
                      {{"files", files}, {"source", {{"type", "APP_MENU"}}}, {"newFilesMode", "TRIGGER_IF_IDLE"}});
  EXPECT_TRUE(added.ok) << added.text;
  std::map<std::string, std::string> ids;
  while (added.ok) {
    auto event = d.road.client->wait_event("media-handler-files");
    EXPECT_TRUE(event) << event.error().render() << d.log();
    if (!event) break;
    ids.clear();
    std::size_t settled = 0;
    const json listed = files_of(*event);
    for (const auto& [id, file] : listed.items()) {
      ids[file.at("inputPath").get<std::string>()] = id;
      const std::string status = file.at("status").at("type");
      settled += status == "completed" || status == "error";
    }
    if (ids.size() == paths.size() && settled == paths.size()) break;
  }
  return ids;
}

TEST(WebUiTracesE2e, PreviewsDrawTheirFileAndAFinishedJobListsItsTracesInOrder) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  WebDesktop d;
  d.start();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path still = d.road.clips / "still.png";
  const fs::path broken = d.road.clips / "broken.png";
  const auto made = test_support::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240 -frames:v 1 '" +
                                              still.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(still)) << made.output;
  std::ofstream(broken) << "not an image";
  // VP9: the webview's media stack decodes it without the restricted codecs.
  const fs::path video = d.road.clips / "vp9.mp4";
  const auto encoded = test_support::run_command(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -c:v libvpx-vp9 "
      "-pix_fmt yuv420p '" + video.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(video)) << encoded.output;
  // Before any job: a job without traces waits for them; the list says
  // that there are none.
  ASSERT_TRUE(d.call("feature_ext_show_debug_traces_window", {{"jobId", "no-such-job"}}).ok);
  ASSERT_TRUE(shows(d, "debug_traces", "/debug-traces?job_id=no-such-job")) << d.log();
  EXPECT_EQ(d.eval("return document.querySelector('.traces-empty').textContent", "debug_traces").value,
            "No traces yet. They appear here while the job runs.");
  ASSERT_TRUE(open_the_list(d));
  EXPECT_EQ(d.eval("return document.querySelector('.traces-empty')?.textContent", "debug_traces").value,
            "No job has written traces yet.Traces appear here once a file has been processed. Open a job to see what "
            "happened in it.");
  EXPECT_EQ(d.diagnostics("debug_traces"), kClean);

  auto ids = add_and_settle(d, {d.road.clip, still, broken, video});
  ASSERT_EQ(ids.size(), 4u);
  const std::string clip_id = ids.at(d.road.clip.string());
  const std::string video_id = ids.at(video.string());
  const std::string still_id = ids.at(still.string());

  // A still image: the shell draws it, the page beneath stays empty.
  ASSERT_TRUE(d.call("feature_filepreview_show_window", {{"fileId", still_id}, {"trim", false}}).ok);
  ASSERT_TRUE(shows(d, "media_preview", "/media-preview?file_id=" + still_id + "&trim=false&native_preview=true"))
      << d.log();
  EXPECT_EQ(d.eval("return document.querySelector('main').children.length === 1 && !document.querySelector('img')",
                   "media_preview")
                .value,
            true);
  EXPECT_EQ(d.diagnostics("media_preview"), kClean);

  // One the shell cannot read comes back without the native flag: the page
  // draws it and says it cannot be shown.
  ASSERT_TRUE(d.call("feature_filepreview_show_window", {{"fileId", ids.at(broken.string())}, {"trim", false}}).ok);
  ASSERT_TRUE(shows(d, "media_preview", "/media-preview?file_id=" + ids.at(broken.string()) + "&trim=false"))
      << d.log();
  EXPECT_TRUE(eventually(
      [&] {
        return d.eval("return document.querySelector('.preview-message')?.textContent ?? ''", "media_preview")
                   .value.get<std::string>()
                   .starts_with("The image could not be shown.");
      },
      test_support::default_timeout));
  EXPECT_EQ(d.diagnostics("media_preview"), kClean);

  // The readable image drawn by the page itself, in trim mode: a notice says
  // that trimming is not there.
  ASSERT_TRUE(d.eval("setTimeout(() => location.replace('/media-preview?file_id=" + still_id +
                         "&trim=true'), 0); return true",
                     "media_preview")
                  .ok);
  ASSERT_TRUE(shows(d, "media_preview", "/media-preview?file_id=" + still_id + "&trim=true"));
  EXPECT_TRUE(eventually(
      [&] { return d.eval("return document.querySelector('img.preview-media')?.naturalWidth", "media_preview").value == 320; },
      test_support::default_timeout));
  EXPECT_EQ(d.eval("return document.querySelector('.preview-notices .notice-inline') !== null", "media_preview").value,
            true);
  EXPECT_EQ(d.diagnostics("media_preview"), kClean);

  // A file that has left the list.
  ASSERT_TRUE(d.eval("setTimeout(() => location.replace('/media-preview?file_id=file_gone&trim=false'), 0); return true",
                     "media_preview")
                  .ok);
  ASSERT_TRUE(shows(d, "media_preview", "/media-preview?file_id=file_gone&trim=false"));
  EXPECT_EQ(d.eval("return document.querySelector('.preview-message').textContent", "media_preview").value,
            "This file is no longer in the list. Add it again to preview it.file_gone");
  EXPECT_EQ(d.diagnostics("media_preview"), kClean);

  // A video: its <video> reads the metadata through the proxy.
  ASSERT_TRUE(d.call("feature_filepreview_show_window", {{"fileId", video_id}, {"trim", false}}).ok);
  ASSERT_TRUE(shows(d, "media_preview", "/media-preview?file_id=" + video_id + "&trim=false"));
  EXPECT_TRUE(eventually(
      [&] {
        const auto seen = d.eval("const v = document.querySelector('video.preview-media');"
                                 "return !!v && (v.readyState >= 1 || v.videoWidth > 0)",
                                 "media_preview");
        return seen.value == true;
      },
      test_support::default_timeout))
      << d.eval("const v = document.querySelector('video');"
                "return [v?.src, v?.error?.code, v?.error?.message, document.body.innerText]",
                "media_preview")
             .text;
  EXPECT_EQ(d.diagnostics("media_preview"), kClean);

  // The finished clip's traces, in the core's order, its end shown.
  ASSERT_TRUE(d.call("feature_ext_show_debug_traces_window", {{"jobId", clip_id}}).ok);
  ASSERT_TRUE(shows(d, "debug_traces", "/debug-traces?job_id=" + clip_id)) << d.log();
  const json expected = trace_ids(d, {{"jobId", clip_id}});
  ASSERT_GT(expected.size(), 3u);
  const json shown = d.eval(kShownRows, "debug_traces").value;
  EXPECT_EQ(shown.at("ids"), expected);
  EXPECT_EQ(shown.at("state"), "traces-state traces-state-succeeded");
  EXPECT_EQ(d.diagnostics("debug_traces"), kClean);

  // Without a job: the jobs, newest first, each opening its traces.
  ASSERT_TRUE(open_the_list(d));
  auto jobs = d.call("feature_ext_get_debug_traces_job_ids");
  ASSERT_TRUE(jobs.ok) << jobs.text;
  json hrefs = json::array();
  for (const json& job : jobs.value.at("items")) hrefs.push_back("/debug-traces?job_id=" + job.at("job_id").get<std::string>());
  EXPECT_EQ(d.eval("return [...document.querySelectorAll('a.traces-job')].map((a) => a.getAttribute('href'))",
                   "debug_traces")
                .value,
            hrefs);
  EXPECT_EQ(d.diagnostics("debug_traces"), kClean);
  d.road.stop();
}

// The holding video extension, writing to the console (the bridge's global
// of the main-road manifest) at each stage.
bool write_talking_fixtures(const fs::path& dir, const fs::path& gate) {
  if (!write_holding_fixtures(dir, gate)) return false;
  const fs::path video = dir / "video-optimizer.mjs";
  std::string code = test_support::read_file(video);
  const std::string at = "makeStageArgs(c) {";
  const auto found = code.find(at);
  if (found == std::string::npos) return false;
  code.insert(found + at.size(), "\n    __console.warn('stage', c.stage.id); __console.log('args of', c.stage.id);");
  std::ofstream(video) << code;
  return true;
}

TEST(WebUiTracesE2e, ARunningJobGainsRowsUntilItFinishesAndTheFiltersNarrowThem) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  WebDesktop d;
  const fs::path gate = d.road.home.tmp.path() / "gate";
  const fs::path fixtures = d.road.home.tmp.path() / "fixtures";
  ASSERT_TRUE(write_talking_fixtures(fixtures, gate)) << "the main-road video extension changed";
  ASSERT_TRUE(d.x.ready()) << d.x.error();
  d.road.home.args.clear();
  d.road.start(std::nullopt, fixtures, true, desktop_env(d.x));
  ASSERT_TRUE(d.road.client);

  ASSERT_TRUE(hold_clip(d.road)) << d.log();
  const json running = d.call("feature_ext_get_repl_extension_job_ids").value.at("items");
  ASSERT_EQ(running.size(), 1u);
  const std::string job = running.at(0);
  ASSERT_TRUE(d.call("feature_ext_show_debug_traces_window", {{"jobId", job}}).ok);
  ASSERT_TRUE(shows(d, "debug_traces", "/debug-traces?job_id=" + job));
  json held;
  ASSERT_TRUE(eventually(
      [&] {
        held = d.eval(kShownRows, "debug_traces").value;
        return !held.at("ids").empty();
      },
      test_support::default_timeout));
  EXPECT_EQ(held.at("state"), "traces-state traces-state-running");
  EXPECT_EQ(std::count(held.at("types").begin(), held.at("types").end(), "JobFinished"), 0);

  // Released, the job runs to its end and the page follows it there.
  std::ofstream(gate) << "go";
  json all;
  json done;
  ASSERT_TRUE(eventually(
      [&] {
        all = trace_ids(d, {{"jobId", job}});
        done = d.eval(kShownRows, "debug_traces").value;
        return done.at("state") == "traces-state traces-state-succeeded" && done.at("ids") == all;
      },
      test_support::default_timeout))
      << done.dump() << "\n" << all.dump();
  EXPECT_GT(done.at("ids").size(), held.at("ids").size());
  EXPECT_EQ(std::count(done.at("types").begin(), done.at("types").end(), "JobFinished"), 1);

  // One type, then one level: the rows are those the core gives for it.
  const auto narrowed_to = [&](const char* group, const char* value, const json& args) {
    const std::string toggle = std::string("document.querySelector('.traces-filters input[name=") + group +
                               "][value=" + value + "]').click(); return true";
    EXPECT_TRUE(d.eval(toggle, "debug_traces").ok);
    const json expected = trace_ids(d, args);
    json shown;
    EXPECT_TRUE(eventually(
        [&] {
          shown = d.eval(kShownRows, "debug_traces").value;
          return shown.at("ids") == expected;
        },
        test_support::default_timeout))
        << shown.dump() << "\n" << expected.dump();
    EXPECT_FALSE(expected.empty());
    EXPECT_LT(expected.size(), all.size());
    EXPECT_EQ(d.eval(toggle, "debug_traces").ok, true);  // off again
    return shown.at("types");
  };
  for (const json& type : narrowed_to("type", "ExtensionStage", {{"jobId", job}, {"type", {"ExtensionStage"}}}))
    EXPECT_TRUE(type.get<std::string>().starts_with("ExtensionStage")) << type;
  for (const json& type : narrowed_to("level", "warn", {{"jobId", job}, {"level", {"warn"}}}))
    EXPECT_EQ(type, "ExtensionConsoleLog");
  EXPECT_TRUE(eventually([&] { return d.eval(kShownRows, "debug_traces").value.at("ids") == all; },
                         test_support::default_timeout));

  // The export button writes the job's traces where the dialog says.
  const fs::path exported = d.road.home.tmp.path() / "traces.json";
  ASSERT_TRUE(d.call("__test_queue_save_dialog_answer", {{"path", exported.string()}}).ok);
  ASSERT_TRUE(d.eval("document.querySelector('.toolbar button').click(); return true", "debug_traces").ok);
  EXPECT_TRUE(eventually(
      [&] {
        return d.eval("return document.querySelector('.traces-export-status')?.textContent", "debug_traces").value ==
               "Traces saved.";
      },
      test_support::default_timeout));
  EXPECT_EQ(json::parse(test_support::read_file(exported)).at("debug_traces").size(), all.size());
  EXPECT_EQ(d.diagnostics("debug_traces"), kClean);
  d.road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
