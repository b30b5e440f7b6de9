// The main window's page in the real webview: a file added through its
// button runs to the end, a failed add is one toast until it is dismissed,
// and a long list rewrites only the row whose file changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/desktop_env.hpp"
#include "e2e/webui_desktop.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

constexpr auto kPoll = std::chrono::milliseconds(100);

constexpr const char* kRows = kFileRows;

constexpr const char* kToasts = R"(
  return [...document.querySelectorAll('#notices .toast')].map((t) => t.textContent);)";

// Waits until the newest list event's files satisfy `ok`: each round asks
// for the state and reads every event queued on the client, keeping the last.
template <class Ok>
json files_until(WebDesktop& d, Ok ok) {
  json files;
  eventually(
      [&] {
        EXPECT_TRUE(d.call("feature_mf_force_request_media_files_state").ok);
        auto wait = test_support::default_timeout;
        while (true) {
          auto event = d.road.client->wait_event("media-handler-files", wait);
          if (!event) {
            ignore_error(event, "nothing more is queued");
            break;
          }
          files = files_of(*event);
          wait = std::chrono::milliseconds(200);
        }
        return ok(files);
      },
      test_support::default_timeout, kPoll);
  return files;
}

void started(WebDesktop& d) {
  d.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(d.page_ready()) << d.log();
}

TEST(WebUiMainE2e, FilesAddedThroughThePageRunToTheEndWithTheirSizesAndPictures) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  WebDesktop d;
  started(d);
  ASSERT_FALSE(HasFatalFailure());
  // The road has no ffmpeg of its own for video pictures; an audio file's
  // picture is the placeholder, which the file proxy serves all the same.
  const fs::path song = d.road.clips / "song.mp3";
  const auto made = test_support::run_command("ffmpeg -nostdin -v error -f lavfi -i sine=duration=1 '" + song.string() +
                                              "' 2>&1");
  ASSERT_TRUE(fs::exists(song)) << made.output;

  // The empty window says what to do.
  EXPECT_EQ(d.eval("return [!document.querySelector('.main-empty').hidden, document.querySelectorAll('.file-row').length]")
                .value,
            json::array({true, 0}));

  ASSERT_TRUE(d.call("__test_queue_open_dialog_answer", {{"paths", {d.road.clip.string(), song.string()}}}).ok);
  ASSERT_TRUE(d.eval("document.getElementById('add-files').click(); return true").ok);
  json rows;
  EXPECT_TRUE(eventually([&] { return (rows = d.eval(kRows).value).size() == 2 && rows[0]["status"] == "idle"; },
                         test_support::default_timeout, kPoll))
      << rows.dump();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "clip.mp4");
  EXPECT_EQ(rows[1]["name"], "song.mp3");

  ASSERT_TRUE(d.eval("document.getElementById('start-processing').click(); return true").ok);
  EXPECT_TRUE(eventually([&] { return (rows = d.eval(kRows).value).size() == 2 && rows[0]["status"] == "completed"; },
                         test_support::default_timeout, kPoll))
      << rows.dump() << d.log();
  for (const char* shown : {"input", "output", "saving"}) EXPECT_NE(rows[0][shown], "") << shown << rows.dump();

  // The list is an object of the files by id.
  const json files = files_until(d, [&](const json& f) {
    for (const auto& file : f)
      if (file["inputPath"] == d.road.clip.string()) return file["outputFiles"].is_array();
    return false;
  });
  json outputs;
  for (const auto& file : files)
    if (file["inputPath"] == d.road.clip.string()) outputs = file["outputFiles"];
  ASSERT_TRUE(outputs.is_array() && !outputs.empty()) << files.dump();
  EXPECT_TRUE(fs::exists(outputs[0]["path"].get<std::string>())) << files.dump();

  // The picture comes through the file proxy.
  json thumb;
  EXPECT_TRUE(eventually(
      [&] {
        thumb = d.eval(
                     "const img = document.querySelectorAll('.file-row')[1]?.querySelector('img.file-thumb-img');"
                     "return img ? [img.src.startsWith('http://127.0.0.1:'), img.complete && img.naturalWidth > 0] : null")
                    .value;
        return thumb == json::array({true, true});
      },
      test_support::default_timeout, kPoll))
      << thumb.dump();
  EXPECT_EQ(d.diagnostics(), (json{{"violations", json::array()}, {"errors", json::array()}}));
  d.road.stop();
}

TEST(WebUiMainE2e, AFailedAddIsOneToastWithTheCoresTextUntilItIsDismissed) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  WebDesktop d;
  started(d);
  ASSERT_FALSE(HasFatalFailure());
  // A path below a plain file: its metadata cannot be read, whoever runs
  // the test (a directory without permissions stops nobody as root).
  const fs::path plain = d.road.clips / "plain";
  std::ofstream(plain) << "not a directory";
  ASSERT_TRUE(d.call("__test_queue_open_dialog_answer", {{"paths", {(plain / "inner.mp4").string()}}}).ok);
  ASSERT_TRUE(d.eval("document.getElementById('add-files').click(); return true").ok);

  json toasts;
  EXPECT_TRUE(eventually([&] { return !(toasts = d.eval(kToasts).value).empty(); }, test_support::default_timeout, kPoll));
  ASSERT_EQ(toasts.size(), 1u) << toasts.dump();
  const std::string text = toasts[0].get<std::string>();
  EXPECT_NE(text.find("The files could not be added"), std::string::npos) << text;
  EXPECT_NE(text.find("supported-files-metadata-error path=" + (plain / "inner.mp4").string()), std::string::npos)
      << text;

  ASSERT_TRUE(d.eval("document.querySelector('#notices .toast .toast-dismiss').click(); return true").ok);
  EXPECT_TRUE(eventually([&] { return d.eval(kToasts).value == json::array(); }, test_support::default_timeout, kPoll));
  const auto pending = d.call("feature_frontend_events_get_pending_ack_required_events");
  ASSERT_TRUE(pending.ok) << pending.text;
  EXPECT_EQ(pending.value, (json{{"items", json::array()}}));
  EXPECT_EQ(d.eval("return document.querySelectorAll('.file-row').length").value, 0);
  EXPECT_EQ(d.diagnostics(), (json{{"violations", json::array()}, {"errors", json::array()}}));
  d.road.stop();
}

TEST(WebUiMainE2e, TwoThousandFilesAreAllCountedAndOneFilesChangeRewritesOneRow) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  WebDesktop d;
  started(d);
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kFiles = 2000;
  // Audio files: their picture is a placeholder, no tool runs per file.
  const fs::path many = d.road.home.tmp.path() / "many";
  fs::create_directories(many);
  json files = json::array();
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = many / ("track-" + std::to_string(10000 + i) + ".mp3");
    std::ofstream(file) << "x";
    files.push_back({{"absolutePath", file.string()}});
  }
  // Five seconds here, but half a minute on one loaded core of the test build.
  const auto added = d.call("feature_mf_handle_files",
                            {{"files", files}, {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                             {"newFilesMode", "JUST_ADD"}},
                            std::chrono::minutes(2));
  ASSERT_TRUE(added.ok) << added.text;
  // Settled: every file listed with its picture, so nothing else moves.
  const json listed = files_until(d, [&](const json& f) {
    if (f.size() != kFiles) return false;
    for (const auto& file : f)
      if (file["thumbnailPath"].is_null()) return false;
    return true;
  });
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kFiles));

  json shown;
  EXPECT_TRUE(eventually(
      [&] {
        shown = d.eval(
                     "const row = document.querySelector('.file-row');"
                     "return [document.getElementById('main-summary').textContent, row?.getAttribute('aria-setsize'),"
                     " document.querySelectorAll('.file-row').length < 200]")
                    .value;
        // Counts are grouped as the locale writes them.
        return shown == json::array({"0 of 2,000 done", "2000", true});
      },
      test_support::default_timeout, kPoll))
      << shown.dump();

  // One file on screen gets its own setting: its row, and only it, is
  // written again.
  const json second = d.eval("return document.querySelectorAll('.file-row')[1]?.dataset.id ?? null").value;
  ASSERT_TRUE(second.is_string()) << second.dump();
  const std::string id = second;
  ASSERT_TRUE(listed.contains(id));
  const auto writes = [&] {
    return d.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                  "return __quenlo.rowWrites")
        .value;
  };
  const json before = writes();
  ASSERT_TRUE(before.is_number()) << before.dump();
  EXPECT_EQ(writes(), before);
  const auto flipped = d.call("feature_mf_set_file_enable_copy_fs_metadata",
                              {{"fileId", id}, {"enabled", !d.call("feature_mf_get_file_enable_copy_fs_metadata",
                                                                     {{"fileId", id}}).value.get<bool>()}});
  ASSERT_TRUE(flipped.ok) << flipped.text;
  EXPECT_TRUE(eventually(
      [&] {
        return d.eval("return document.querySelector(`.file-row[data-id='" + id + "'] .file-custom`) !== null").value ==
               true;
      },
      test_support::default_timeout, kPoll));
  EXPECT_EQ(writes(), before.get<int>() + 1);

  // The spacers give the whole list's height: at the bottom stands the last file.
  json bottom;
  EXPECT_TRUE(eventually(
      [&] {
        bottom = d.eval(
                      "const list = document.querySelector('.file-list'); list.scrollTop = list.scrollHeight;"
                      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                      "const rows = [...document.querySelectorAll('.file-row')];"
                      "return [rows.at(-1)?.getAttribute('aria-posinset'), rows.at(-1)?.querySelector('.file-name')"
                      "?.textContent, rows.length < 200]")
                     .value;
        return bottom == json::array({"2000", "track-11999.mp3", true});
      },
      test_support::default_timeout, kPoll))
      << bottom.dump();
  EXPECT_EQ(d.diagnostics(), (json{{"violations", json::array()}, {"errors", json::array()}}));
  d.road.stop();
}

// A start that needs an extension variable asks for it in a toast; the
// value given there is stored, the notice acknowledged and the file run.
TEST(WebUiMainE2e, AMissingVariableIsAskedForAndTheFileRunsWithTheValue) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  WebDesktop d;
  const fs::path fixtures = d.road.home.tmp.path() / "fixtures";
  fixtures_needing_a_token(fixtures);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(d.x.ready()) << d.x.error();
  d.road.home.args.clear();
  d.road.start(std::nullopt, fixtures, true, desktop_env(d.x));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(d.page_ready()) << d.log();

  ASSERT_TRUE(d.call("__test_queue_open_dialog_answer", {{"paths", {d.road.clip.string()}}}).ok);
  ASSERT_TRUE(d.eval("document.getElementById('add-files').click(); return true").ok);
  json rows;
  EXPECT_TRUE(eventually([&] { return (rows = d.eval(kRows).value).size() == 1; }, test_support::default_timeout, kPoll));
  ASSERT_TRUE(d.eval("document.getElementById('start-processing').click(); return true").ok);

  json toasts;
  EXPECT_TRUE(eventually([&] { return !(toasts = d.eval(kToasts).value).empty(); }, test_support::default_timeout, kPoll));
  ASSERT_EQ(toasts.size(), 1u) << toasts.dump();
  EXPECT_NE(toasts[0].get<std::string>().find("video-optimizer needs a value for token"), std::string::npos)
      << toasts.dump();
  ASSERT_TRUE(d.eval("const form = document.querySelector('#notices .toast form');"
                     "form.querySelector('input').value = 'secret-token'; form.requestSubmit(); return true")
                  .ok);

  EXPECT_TRUE(eventually([&] { return (rows = d.eval(kRows).value).size() == 1 && rows[0]["status"] == "completed"; },
                         test_support::default_timeout, kPoll))
      << rows.dump() << d.log();
  EXPECT_EQ(d.eval(kToasts).value, json::array());
  const auto pending = d.call("feature_frontend_events_get_pending_ack_required_events");
  ASSERT_TRUE(pending.ok) << pending.text;
  EXPECT_EQ(pending.value, (json{{"items", json::array()}}));
  EXPECT_EQ(d.diagnostics(), (json{{"violations", json::array()}, {"errors", json::array()}}));
  d.road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
