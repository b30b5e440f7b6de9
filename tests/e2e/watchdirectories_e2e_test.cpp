// The watched directories through the real binary's headless socket, as the
// web UI calls them: one directory's own settings over the selected preset
// (the rows read back with the sqlcipher tool), the watch list with its
// switch and change event, and a clip dropped into a watched folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "e2e/main_road.hpp"
#include "e2e/watchdirectories_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// This name is pasted into the SQL texts below, so those queries fail or find nothing if the
// program's table is renamed.
constexpr const char* kTable = "watch_directories_settings";
constexpr const char* kChanged = "usersettings-watch-directories-changed";

// program refers to the road's own member, so road has to be declared first. Calls need
// road.start() to have run.
struct Directories {
  MainRoad road;
  Running& program = road.program;

  // The answer becomes one text, "= ..." when accepted and "! ..." when refused, so a step can
  // state either outcome as a plain string.
  std::string call(const std::string& command, const json& args) {
    return said(program.call("feature_watchdirectories_" + command, args));
  }
  // Every row of the table, "key value" a line, by key.
  std::string rows() const {
    // The rows come from the database file rather than from the program, so they show what was
    // really stored. Expected rows must be written in key order: L2E_eA_enable..., then
    // L2E_media..., then L2Ev_output....
    return road.home.query(road.home.stores_database,
                           std::string("select key || ' ' || value from ") + kTable + " order by key;");
  }
};

// encoded is the directory as the key spells it: in the steps below "/a" is L2E, "/a?x" is L2E_eA
// and "/a/" is L2Ev. The encoding can itself hold an underscore, so the key beginning for "/a",
// ..._L2E_, also begins the keys of "/a?x". That is why a reset of "/a" must not go by the
// beginning of the key alone.
std::string row(const std::string& encoded, const std::string& suffix, const std::string& value) {
  return "watch_directories_directory_settings_" + encoded + "_" + suffix + " " + value + "\n";
}

// Only differences from the preset are stored, so setting a value equal to the preset's removes
// its row. The steps share one program and one table, and each relies on the rows the step before
// left.
TEST(WatchDirectoriesE2e, ADirectoryKeepsOnlyWhatDiffersFromTheSelectedPreset) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Directories d;
  d.road.start();
  ASSERT_TRUE(d.program.client);
  // The start-up made the table.
  EXPECT_EQ(d.road.home.query(d.road.home.stores_database,
                              std::string("select name from sqlite_master where name = '") + kTable + "';"),
            std::string(kTable) + "\n");

  const auto state = d.program.call("feature_mediapresets_get_reusable_media_presets_state");
  ASSERT_TRUE(state.ok) << state.text;
  // The directory calls are measured against this preset, so the baseline has to be changed under
  // its id and before the first step.
  const std::string selected = state.value.at("selectedId");
  // A baseline with a number, for 1 against 1.0.
  ASSERT_EQ(said(d.program.call("feature_mediapresets_set_media_presets",
                                {{"id", selected}, {"mediaType", "gif"}, {"presets", {{"fps", 1}}}})),
            "= null");
  // This keeps the preset's own answer, with its leading "= ", as what an unset directory must
  // give. Where a step needs the JSON itself, substr(2) cuts those two characters off.
  const std::string video = said(d.program.call("feature_mediapresets_get_media_presets",
                                                {{"id", selected}, {"mediaType", "video"}}));
  // Nothing is stored for "/a" yet, so these two answers are the preset's values. Reading them
  // here keeps the steps independent of what the defaults happen to be.
  const std::string base_directory = d.call("get_output_directory", {{"directory", "/a"}});
  const std::string base_metadata = d.call("get_enable_copy_fs_metadata", {{"directory", "/a"}});
  // The steps store the opposite flag: if the preset's is true, !metadata is sent and the expected
  // row ends in false.
  const bool metadata = base_metadata == "= true";
  // The value must differ from the preset's, or no row would be written. A preset of sameAsInput
  // gives the custom folder /out; anything else gives sameAsInput.
  const json other_directory = base_directory == R"(= {"type":"sameAsInput"})"
                                   ? json{{"type", "custom"}, {"directory", "/out"}}
                                   : json{{"type", "sameAsInput"}};
  // Stored and answered in the parameters' own form: "type" first.
  const std::string other_text = other_directory.contains("directory") ? R"({"type":"custom","directory":"/out"})"
                                                                         : R"({"type":"sameAsInput"})";
  const json a_video = {{"directory", "/a"}, {"mediaType", "video"}};
  const json a_gif = {{"directory", "/a"}, {"mediaType", "gif"}};
  // args is taken by value, so a_video and a_gif stay as they are and each step gets its own copy
  // with one more member.
  auto with = [](json args, const char* name, json value) {
    args[name] = std::move(value);
    return args;
  };

  // Each step: a call, its answer, then every row of the table.
  const struct {
    const char* name;
    std::string command;
    json args;
    std::string answer;
    // This is the complete table after the step, not just the rows it touched; an empty text means
    // no rows.
    std::string rows;
  } steps[] = {
      {"nothing stored: the preset's values", "get_media_presets", a_video, video, ""},
      {"nothing stored: no settings", "has_directory_settings", {{"directory", "/a"}}, "= false", ""},
      {"what the getter answered", "set_media_presets", with(a_video, "presets", json::parse(video.substr(2))),
       "= null", ""},
      {"one member changed", "set_media_presets",
       with(a_video, "presets", {{"quality", {{"type", "high"}}}, {"crf", 20}}), "= null",
       row("L2E", "media_presets_video", R"({"crf":20})")},
      {"now it has settings", "has_directory_settings", {{"directory", "/a"}}, "= true",
       row("L2E", "media_presets_video", R"({"crf":20})")},
      {"1.0 against 1", "set_media_presets", with(a_gif, "presets", {{"fps", 1.0}}), "= null",
       row("L2E", "media_presets_gif", R"({"fps":1.0})") + row("L2E", "media_presets_video", R"({"crf":20})")},
      {"1 against 1", "set_media_presets", with(a_gif, "presets", {{"fps", 1}}), "= null",
       row("L2E", "media_presets_video", R"({"crf":20})")},
      {"an array", "set_media_presets", with(a_video, "presets", json::array({1})),
       "! watch-directories-set-presets-diff\n\nCaused by:\n    watch-directories-media-presets-next-not-object",
       row("L2E", "media_presets_video", R"({"crf":20})")},
      {"a text", "set_media_presets", with(a_video, "presets", "crf"),
       "! watch-directories-set-presets-diff\n\nCaused by:\n    watch-directories-media-presets-next-not-object",
       row("L2E", "media_presets_video", R"({"crf":20})")},
      {"a null member", "set_media_presets", with(a_video, "presets", {{"quality", nullptr}}), "= null",
       row("L2E", "media_presets_video", R"({"quality":null})")},
      {"removes the member", "get_media_presets", a_video, "= {}",
       row("L2E", "media_presets_video", R"({"quality":null})")},
      {"follow the preset again", "set_media_presets", with(a_video, "presets", json::object()), "= null", ""},
      {"a file parameter as the preset's", "set_output_directory",
       {{"directory", "/a"}, {"params", json::parse(base_directory.substr(2))}}, "= null", ""},
      {"another value", "set_output_directory", {{"directory", "/a"}, {"params", other_directory}}, "= null",
       row("L2E", "output_directory", other_text)},
      {"read back", "get_output_directory", {{"directory", "/a"}}, "= " + other_text,
       row("L2E", "output_directory", other_text)},
      {"\"/a/\" is another directory", "get_output_directory", {{"directory", "/a/"}}, base_directory,
       row("L2E", "output_directory", other_text)},
      {"back again", "set_output_directory",
       {{"directory", "/a"}, {"params", json::parse(base_directory.substr(2))}}, "= null", ""},
      {"the flag as the preset's", "set_enable_copy_fs_metadata", {{"directory", "/a"}, {"enabled", metadata}},
       "= null", ""},
      {"the other flag", "set_enable_copy_fs_metadata", {{"directory", "/a"}, {"enabled", !metadata}}, "= null",
       row("L2E", "enable_copy_fs_metadata", metadata ? "false" : "true")},
      {"the flag back", "set_enable_copy_fs_metadata", {{"directory", "/a"}, {"enabled", metadata}}, "= null", ""},
      {"\"/a?x\" begins with \"/a\"'s encoding", "set_enable_copy_fs_metadata",
       {{"directory", "/a?x"}, {"enabled", !metadata}}, "= null",
       row("L2E_eA", "enable_copy_fs_metadata", metadata ? "false" : "true")},
      {"\"/a/\" of its own", "set_output_directory", {{"directory", "/a/"}, {"params", other_directory}}, "= null",
       row("L2E_eA", "enable_copy_fs_metadata", metadata ? "false" : "true") +
           row("L2Ev", "output_directory", other_text)},
      {"\"/a\" again", "set_media_presets", with(a_video, "presets", {{"crf", 20}}), "= null",
       row("L2E_eA", "enable_copy_fs_metadata", metadata ? "false" : "true") +
           row("L2E", "media_presets_video", R"({"crf":20})") + row("L2Ev", "output_directory", other_text)},
      {"resetting \"/a\"", "reset_directory_settings", {{"directory", "/a"}}, "= null",
       row("L2E_eA", "enable_copy_fs_metadata", metadata ? "false" : "true") +
           row("L2Ev", "output_directory", other_text)},
      {"resetting a directory without settings", "reset_directory_settings", {{"directory", "/none"}}, "= null",
       row("L2E_eA", "enable_copy_fs_metadata", metadata ? "false" : "true") +
           row("L2Ev", "output_directory", other_text)},
      {"\"Gif\"", "set_media_presets", {{"directory", "/b"}, {"mediaType", "Gif"}, {"presets", {{"x", 1}}}},
       "! invalid args `mediaType` for command `feature_watchdirectories_set_media_presets`", ""},
      {"no directory", "set_enable_copy_fs_metadata", {{"enabled", !metadata}},
       "! invalid args `directory` for command `feature_watchdirectories_set_enable_copy_fs_metadata`", ""},
  };
  // The order of the steps is part of the test. For example, "1 against 1" removes the gif row
  // that "1.0 against 1" has just written, because the baseline fps is the integer 1.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string answer = d.call(s.command, s.args);
    // Refusals of arguments: their heading; the rows stay as the step before left them.
    if (s.answer.starts_with("! invalid args")) {
      // Only the beginning is compared, since more text may follow the heading. The continue also
      // skips the row check, so the empty rows in those steps do not mean an empty table.
      EXPECT_TRUE(answer.starts_with(s.answer)) << answer;
      continue;
    }
    EXPECT_EQ(answer, s.answer);
    EXPECT_EQ(d.rows(), s.rows);
  }
  // The rows of "/a?x" and "/a/" are what the last reset left. Comparing them after the loop shows
  // that the refused calls changed nothing, which the loop itself did not check.
  const std::string kept = row("L2E_eA", "enable_copy_fs_metadata", metadata ? "false" : "true") +
                           row("L2Ev", "output_directory", other_text);
  EXPECT_EQ(d.rows(), kept);

  // A row of another directory that is not JSON: the reset fails before it deletes anything.
  d.road.home.query(d.road.home.stores_database,
                    std::string("insert into ") + kTable + " values ('watch_directories_directory_settings_L3o_"
                                                           "output_directory', 'not json');");
  // The directory being reset has a good row of its own; the unreadable one belongs to a different
  // directory and still stops the reset.
  const std::string failed = d.call("reset_directory_settings", {{"directory", "/a?x"}});
  EXPECT_TRUE(failed.starts_with("! kv-store-entries-deserialize")) << failed;
  // The row of "/a?x" is still there although its reset was asked for. The bad row comes last
  // because L3o sorts after L2E.
  EXPECT_EQ(d.rows(), kept + "watch_directories_directory_settings_L3o_output_directory not json\n");
  d.road.stop();
}

// The watch list and its switch, each change announced once.
struct WatchList {
  // Members are built in this order and destroyed in reverse: the program needs the home to start
  // in, and is gone before the home is.
  PrivateHome home;
  Running program{home};
  // These are only paths. The test has to create the two folders and the file itself before it
  // uses them.
  fs::path watched = home.tmp.path() / "watched";
  fs::path other = home.tmp.path() / "other";
  fs::path file = home.tmp.path() / "file.txt";

  // The given list replaces the stored one as a whole, so adding a folder means sending the old
  // ones again.
  std::string set(const json& directories) {
    return said(program.call("feature_usersettings_set_watch_directories", {{"directories", directories}}));
  }
  std::string enable(bool enabled) {
    return said(program.call("feature_usersettings_set_enable_watch_directories", {{"enabled", enabled}}));
  }
  // A missing event is recorded as a failure and answered with a text that equals no expected
  // event, so the comparison fails too and the test goes on.
  json next_event() {
    auto event = program.client->wait_event(kChanged);
    EXPECT_TRUE(event) << event.error().render();
    return event ? *event : json("no event");
  }
  std::string stored() { return said(program.call("feature_usersettings_get_watch_directories")); }
};

TEST(WatchDirectoriesE2e, TheWatchListIsCheckedStoredAndAnnouncedOnce) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  WatchList w;
  ASSERT_TRUE(w.program.client);
  fs::create_directories(w.watched);
  fs::create_directories(w.other);
  std::ofstream(w.file) << "x";
  const std::string a = w.watched.string();
  const std::string b = w.other.string();
  // Each event carries the switch as well as the list. enabled is false because watching has not
  // been turned on yet.
  const json event_a = {{"enabled", false}, {"directories", json::array({a})}};

  EXPECT_EQ(said(w.program.call("feature_usersettings_get_enable_watch_directories")), "= false");
  EXPECT_EQ(said(w.program.call("feature_usersettings_get_watch_directories_show_popover_enabled")), "= false");
  EXPECT_EQ(w.stored(), "= []");

  // Three entries become one: the spaces around the first are trimmed, the second is then a
  // duplicate, and the empty one is dropped.
  EXPECT_EQ(w.set(json::array({"  " + a + "  ", a, ""})), "= " + json::array({a}).dump());
  EXPECT_EQ(w.next_event(), event_a);
  EXPECT_EQ(w.stored(), "= " + json::array({a}).dump());
  // Again: nothing written, nothing announced (the next event is the one after).
  EXPECT_EQ(w.set(json::array({a})), "= " + json::array({a}).dump());
  // Had the repeated list above been announced, the event read next would hold only a, not a and
  // b.
  EXPECT_EQ(w.set(json::array({a, b})), "= " + json::array({a, b}).dump());
  EXPECT_EQ(w.next_event(), (json{{"enabled", false}, {"directories", json::array({a, b})}}));
  // The order of the folders counts: the same two swapped are stored and announced as a change.
  EXPECT_EQ(w.set(json::array({b, a})), "= " + json::array({b, a}).dump());
  EXPECT_EQ(w.next_event(), (json{{"enabled", false}, {"directories", json::array({b, a})}}));

  const std::string missing = (w.home.tmp.path() / "gone" / "deeper").string();
  const struct {
    const char* name;
    std::string entry;
    std::string cause;
  } refused[] = {
      {"relative", "Downloads", "Path is not absolute: 'Downloads'"},
      {"missing", missing, "Path does not exist: '" + missing + "'"},
      {"a file", w.file.string(), "Path is not a directory: '" + w.file.string() + "'"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // A valid folder comes first in the list, yet the whole list is refused because of the second
    // entry and the stored one stays b, a.
    EXPECT_EQ(w.set(json::array({a, r.entry})), "! usersettings-validate-watch-directories\n\nCaused by:\n    " + r.cause);
    EXPECT_EQ(w.stored(), "= " + json::array({b, a}).dump());
  }
  // Checking a missing path must not create it or its parent.
  EXPECT_FALSE(fs::exists(w.home.tmp.path() / "gone"));

  // An empty list is accepted and clears the watch list. Its event is the next one read, so the
  // three refusals above announced nothing.
  EXPECT_EQ(w.set(json::array()), "= []");
  EXPECT_EQ(w.next_event(), (json{{"enabled", false}, {"directories", json::array()}}));
  EXPECT_EQ(w.enable(true), "= true");
  EXPECT_EQ(w.next_event(), (json{{"enabled", true}, {"directories", json::array()}}));
  // The switch is already on, so this announces nothing. If it did, the event read after turning
  // it off would still say enabled true.
  EXPECT_EQ(w.enable(true), "= true");
  EXPECT_EQ(w.enable(false), "= false");
  EXPECT_EQ(w.next_event(), (json{{"enabled", false}, {"directories", json::array()}}));
  EXPECT_EQ(said(w.program.call("feature_usersettings_get_enable_watch_directories")), "= false");
  w.program.stop();
}

TEST(WatchDirectoriesE2e, AClipCopiedIntoAWatchedFolderIsCompressedOnceAlsoAfterARestart) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  const fs::path watched = road.home.tmp.path() / "watched";
  fs::create_directories(watched);
  ASSERT_EQ(said(road.program.call("feature_usersettings_set_watch_directories",
                                   {{"directories", json::array({watched.string()})}})),
            "= " + json::array({watched.string()}).dump());
  ASSERT_EQ(said(road.program.call("feature_usersettings_set_enable_watch_directories", {{"enabled", true}})),
            "= true");
  // The start-up's reload and one for each change: on a loaded machine an
  // earlier one can already find watching on, and a later one would take a
  // clip copied meanwhile for its baseline.
  ASSERT_EQ(after_reloads(road, 3), "1");

  // The copy is made only once the reloads have ended, because a clip already in the folder at a
  // reload counts as its baseline and is not compressed.
  const fs::path clip = watched / "clip.mp4";
  fs::copy_file(road.clip, clip);
  // The wait ends on an error as well as on completion, so the state has to be checked separately.
  const Done first = until_done(road, clip);
  ASSERT_EQ(first.state(), "completed") << first.file.dump() << road.process->stderr_text();
  EXPECT_EQ(first.file.at("fileSource"), json({{"type", "WATCH_DIRECTORIES"}}));
  // The result lands beside its source under a numbered name. That makes it a new mp4 in the
  // watched folder, which the watcher has to pass over.
  const fs::path output = watched / "clip 1.mp4";
  ASSERT_TRUE(fs::exists(output));
  // Each stream's codec is printed on a line of its own, so exactly "h264" also means that there
  // is a single stream. Errors from ffprobe are merged into the output and fail the comparison.
  EXPECT_EQ(test_support::run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                      output.string() + "' 2>&1")
                .output,
            "h264\n");

  // A second clip after the output appeared: had the output been taken for
  // a new file, it would have been handed over with the second clip or
  // before it.
  const fs::path second = watched / "second.mp4";
  fs::copy_file(road.clip, second);
  const Done next = until_done(road, second);
  ASSERT_EQ(next.state(), "completed") << road.process->stderr_text();
  // The first clip may still be listed or not; any other path, above all the first clip's output,
  // is a failure.
  for (const std::string& input : next.listed)
    EXPECT_TRUE(input == clip.string() || input == second.string()) << input;
  // This would be the name of a result made from the first result.
  EXPECT_FALSE(fs::exists(watched / "clip 1 2.mp4"));
  const std::string rows = clip.string() + "\n" + second.string() + "\n";
  // The history is polled, since its rows need not be there at the moment the job's end is
  // announced. One row for each clip shows that neither was handled twice.
  EXPECT_EQ(road.home.query_until(road.home.extensions_database,
                                  "SELECT input_file_path FROM jobs_history ORDER BY input_file_path;", rows),
            rows);

  // Watching is still on after a restart: the first reload takes the folder up again.
  road.stop();
  // The old client and process are dropped before new ones are launched. The home stays the same,
  // so the stored folder list and the switch carry over.
  road.program.client.reset();
  road.program.process.reset();
  road.program.launch(road.home.start_with_config(), road.home.socket);
  ASSERT_TRUE(road.client);
  json status;
  // Waiting for either outcome lets a failed start show in the assertion below, instead of running
  // into the time limit.
  initialise_until(*road.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
  ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump() << road.process->stderr_text();
  // One reload is enough here: the new process has its own standard error, and no setting is
  // changed after this start. The third clip must wait for it, or it would join the baseline.
  ASSERT_EQ(after_reloads(road, 1), "1");
  const fs::path third = watched / "third.mp4";
  // The folder already holds both earlier clips and their results, so a watcher that took old
  // files for new ones would list more than this one.
  fs::copy_file(road.clip, third);
  const Done last = until_done(road, third);
  ASSERT_EQ(last.state(), "completed") << road.process->stderr_text();
  // Nothing that was there before the restart came back.
  EXPECT_EQ(last.listed, std::vector<std::string>{third.string()});
  road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
