// The road of one file through the real program: a video dropped on the main
// window is added, scheduled, compressed by the video extension with the
// system's ffmpeg, named by the default preset and written to the history.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "e2e/analytics_bodies.hpp"
#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::IpcClient;

TEST(MainRoadE2e, AVideoDroppedOnTheMainWindowIsCompressedBesideItsInput) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  // An empty body and a closed connection complete the answer at once, so the program has nothing
  // further to read after a post.
  test_support::ScriptedServer analytics{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  MainRoad road;
  road.start(analytics.url("/i/v0/e/"));
  ASSERT_TRUE(road.client);
  auto& client = road.client;
  auto& process = road.process;
  auto& home = road.home;
  const fs::path clips = road.clips;
  const fs::path clip = road.clip;

  const json args{{"files", json::array({{{"absolutePath", clip.string()}}})},
                  {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                  {"newFilesMode", "TRIGGER_IF_IDLE"}};
  // The answer is null and says just that the files were accepted. Progress and outcome arrive
  // through the list events read below.
  auto answer = client->call("feature_mf_handle_files", args);
  ASSERT_TRUE(answer) << answer.error().render();
  ASSERT_TRUE(answer->ok) << answer->text;
  EXPECT_EQ(answer->value, json(nullptr));

  // The file's states in the order the list showed them, each once.
  std::vector<std::string> states;
  // Declared outside the loop because the checks after it read the last state the file was shown
  // in.
  json file;
  // An error ends the loop too, so a failed compression is reported at once with the file's json
  // instead of running into the event timeout.
  while (true) {
    auto event = client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << "\nstates so far: " << json(states).dump() << "\n"
                       << process->stderr_text();
    const json files = files_of(*event);
    ASSERT_EQ(files.size(), 1u) << files.dump();
    file = files.begin().value();
    const std::string state = file.at("status").at("type").get<std::string>();
    // The list is sent again for other changes than the status, so neighbouring repeats are
    // folded: idle, processing, processing, completed is kept as idle, processing, completed. A
    // state that came back later would be recorded again.
    if (states.empty() || states.back() != state) states.push_back(state);
    if (state == "completed" || state == "error") break;
  }
  ASSERT_EQ(states.back(), "completed") << file.dump() << "\n" << process->stderr_text();
  EXPECT_NE(std::find(states.begin(), states.end(), "processing"), states.end()) << json(states).dump();
  EXPECT_EQ(file.at("inputPath"), clip.string());
  EXPECT_EQ(file.at("mediaType"), "video");
  EXPECT_EQ(file.at("fileSource"), json({{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}));

  // The default preset: beside the input, named "{input} {counter}".
  const fs::path output = clips / "clip 1.mp4";
  ASSERT_EQ(file.at("outputFiles").size(), 1u) << file.dump();
  EXPECT_EQ(file.at("outputFiles")[0].at("path"), output.string());
  ASSERT_TRUE(fs::exists(output));
  EXPECT_EQ(file.at("outputFiles")[0].at("size"), fs::file_size(output));
  // The path holds a space, hence the quotes. ffprobe prints one line per stream, so the expected
  // text also says that the output has a single stream. Its error text is joined in and would show
  // up in the comparison.
  const auto probed = test_support::run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                                output.string() + "' 2>&1");
  EXPECT_EQ(probed.output, "h264\n");

  // The stored counter is the next one to use: this run took 1 for "clip 1.mp4" and left 2.
  EXPECT_EQ(home.query(home.stores_database, "SELECT value FROM user_settings WHERE key = 'output_file_counter';"),
            "2\n");
  // The row is written after the list showed the file completed.
  const std::string expected_row = "success|video-optimizer|video|" + clip.string() + "|" + output.string() + "\n";
  EXPECT_EQ(home.query_until(home.extensions_database,
                             "SELECT status, extension_name, media_type, input_file_path, output_file_path "
                             "FROM jobs_history;",
                             expected_row),
            expected_row);

  // The usage events of the run, with what they say of the file.
  for (const char* event : {"media_files.add", "media_files.execution.trigger", "media_files.execution.finish"})
    EXPECT_TRUE(wait_for_body(analytics, std::string("\"event\":\"desktop.quenlo.") + event + "\""))
        << event << "\n" << json(bodies(analytics)).dump();
  const std::vector<std::string> posted = bodies(analytics);
  const auto finish = std::ranges::find_if(posted, [](const std::string& body) {
    return body.find("desktop.quenlo.media_files.execution.finish") != std::string::npos;
  });
  // Without a finish event the loop above has already failed the test; the guard just keeps the
  // end iterator from being dereferenced.
  if (finish != posted.end()) {
    EXPECT_NE(finish->find("\"input_file_extension\":\"mp4\""), std::string::npos) << *finish;
    EXPECT_NE(finish->find("\"media_type\":\"video\""), std::string::npos) << *finish;
  }

  road.stop();
}

// A file handed over the moment the socket answers, while the program is
// still fetching its manifest and extensions and opening its databases, is
// compressed like any other and leaves its history row and traces.
TEST(MainRoadE2e, AFileHandedOverAtTheFirstInstantIsCompressedAndRecorded) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  // The last argument is what sets this start apart from the other tests: the file is handed over
  // without waiting for the program to finish its start-up.
  road.start(std::nullopt, QUENLO_MAINROAD_FIXTURES, false);
  ASSERT_TRUE(road.client);
  const json args{{"files", json::array({{{"absolutePath", road.clip.string()}}})},
                  {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                  {"newFilesMode", "TRIGGER_IF_IDLE"}};
  auto answer = road.client->call("feature_mf_handle_files", args);
  ASSERT_TRUE(answer) << answer.error().render();
  ASSERT_TRUE(answer->ok) << answer->text << road.process->stderr_text();

  json file;
  std::string job_id;
  while (true) {
    auto event = road.client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << road.process->stderr_text();
    const json files = files_of(*event);
    ASSERT_EQ(files.size(), 1u) << files.dump();
    // The list is keyed by file id, and the same id is the job_id of the traces looked up below.
    job_id = files.begin().key();
    file = files.begin().value();
    const std::string state = file.at("status").at("type").get<std::string>();
    if (state == "completed" || state == "error") break;
  }
  ASSERT_EQ(file.at("status").at("type"), "completed") << file.dump() << "\n" << road.process->stderr_text();
  const fs::path output = road.clips / "clip 1.mp4";
  EXPECT_TRUE(fs::exists(output));

  const std::string expected_row = "success|" + road.clip.string() + "|" + output.string() + "\n";
  // The list can show the file completed before its row is in the database, so the query is
  // repeated until the row appears.
  EXPECT_EQ(road.home.query_until(road.home.extensions_database,
                                  "SELECT status, input_file_path, output_file_path FROM jobs_history;", expected_row),
            expected_row)
      << road.process->stderr_text();
  // SQLite prints a comparison as 1 or 0, so "0" would mean that the job left one trace or none.
  EXPECT_NE(road.home.query(road.home.extensions_database,
                            "SELECT count(*) > 1 FROM debug_traces WHERE job_id = '" + job_id + "';"),
            "0\n")
      << "the job's traces";
  // Read after the history row and the traces, so that messages from the late database writes are
  // covered as well. Both texts would tell of work that ran before its database was ready.
  const std::string errors = road.process->stderr_text();
  EXPECT_EQ(errors.find("not-initialized"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("no such table"), std::string::npos) << errors;
  road.stop();
}

// One call of the per-file commands and what it answers: "= " and the answer's
// text, or "! " and the failure text. `{a}` and `{b}` stand for the two files' ids.
struct FileCall {
  std::string command;
  std::string args;
  std::string expect;
};

// The search goes on behind the inserted id, so an id is not searched for the mark it replaced.
// With a = "file_7", the mark in {"fileId":"{a}"} is found at 11 and the search resumes at 17.
// Other braces, such as those of "{input}", do not match and stay.
std::string with_ids(std::string text, const std::string& a, const std::string& b) {
  for (const auto& [mark, id] : {std::pair{std::string("{a}"), a}, std::pair{std::string("{b}"), b}})
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + id.size()))
      text.replace(at, mark.size(), id);
  return text;
}

// The per-file settings and presets commands as the web UI sends them, on
// files added without starting: "a" plain, "b" with settings from its source.
TEST(MainRoadE2e, PerFileCommandsThroughTheSocket) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  const fs::path second = road.clips / "second.mp4";
  fs::copy_file(road.clip, second);
  // The two files differ in their source: the second brings an output directory of its own, so it
  // has settings before any command is sent.
  const json files = json::array(
      {{{"absolutePath", road.clip.string()}},
       {{"absolutePath", second.string()},
        {"sourceParams", {{"outputDirectory", {{"type", "custom"}, {"directory", "/src"}}}}}}});
  auto added = road.client->call("feature_mf_handle_files",
                                 {{"files", files}, {"source", {{"type", "APP_MENU"}}}, {"newFilesMode", "JUST_ADD"}});
  ASSERT_TRUE(added && added->ok) << (added ? added->text : added.error().render());

  std::string a, b;
  // Both ids are needed before the calls below can be filled in, and an early list may hold just
  // one of the files.
  while (a.empty() || b.empty()) {
    auto event = road.client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << road.process->stderr_text();
    const json list = files_of(*event);
    for (const auto& [id, file] : list.items()) {
      // JUST_ADD must leave the files idle, as the commands below are meant for files that have
      // not started.
      EXPECT_EQ(file.at("status").at("type"), "idle") << file.dump();
      (file.at("inputPath") == road.clip.string() ? a : b) = id;
    }
  }

  // The rows are one sequence, not separate cases: each runs on the state the earlier ones left,
  // so moving or dropping one changes later answers. The presets show it: n = 1.0 is set first,
  // then opt gets p = 1 and q = 5, then q = 7 alone. The override merges into what is there, so
  // the next read gives n = 1.0 with p = 1 and q = 7. The refused array changes nothing, and
  // setting the plain default again clears the override.
  const std::vector<FileCall> calls{
      {"get_file_output_directory", R"({"fileId":"file_x"})", "! media-file-not-found file_x"},
      {"set_media_presets_override", R"({"fileId":"file_x","filePresets":{"n":2}})", "! media-file-not-found file_x"},
      {"get_file_output_directory", R"({"fileId":"{a}"})", R"(= {"type":"sameAsInput"})"},
      {"get_file_output_filename", R"({"fileId":"{a}"})",
       R"(= {"type":"buildFromPattern","pattern":"{input} {counter}"})"},
      {"has_file_processing_settings_override", R"({"fileId":"{a}"})", "= false"},
      {"set_file_output_directory", R"({"fileId":"{a}","params":{"type":"custom","directory":"/x"}})", "= null"},
      {"get_file_output_directory", R"({"fileId":"{a}"})", R"(= {"type":"custom","directory":"/x"})"},
      {"has_file_processing_settings_override", R"({"fileId":"{a}"})", "= true"},
      {"set_file_enable_copy_fs_metadata", R"({"fileId":"{a}","enabled":true})", "= null"},
      {"get_file_enable_copy_fs_metadata", R"({"fileId":"{a}"})", "= true"},
      {"reset_file_processing_settings", R"({"fileId":"{a}"})", "= null"},
      {"has_file_processing_settings_override", R"({"fileId":"{a}"})", "= false"},
      {"get_file_media_presets", R"({"fileId":"{a}","mediaType":"image"})",
       "! media-file-type-mismatch file_id = {a}, expected = MediaType::Image, actual = MediaType::Video"},
      {"get_file_media_presets", R"({"fileId":"{a}","mediaType":"video"})", R"(= {"quality":{"type":"high"}})"},
      // 1.0 is not 1: the float is kept as a difference.
      {"set_file_media_presets", R"({"fileId":"{a}","mediaType":"video","mediaPresets":{"n":1.0}})", "= null"},
      {"get_file_media_presets", R"({"fileId":"{a}","mediaType":"video"})", R"(= {"n":1.0,"quality":{"type":"high"}})"},
      {"set_media_presets_override", R"({"fileId":"{a}","filePresets":{"opt":{"p":1,"q":5}}})", "= null"},
      {"set_media_presets_override", R"({"fileId":"{a}","filePresets":{"opt":{"q":7}}})", "= null"},
      {"get_file_media_presets", R"({"fileId":"{a}","mediaType":"video"})",
       R"(= {"n":1.0,"opt":{"p":1,"q":7},"quality":{"type":"high"}})"},
      {"set_file_media_presets", R"({"fileId":"{a}","mediaType":"video","mediaPresets":[1]})",
       "! set-file-media-presets-diff\n\nCaused by:\n    media-presets-next-not-object"},
      // An empty difference removes the override.
      {"set_file_media_presets", R"({"fileId":"{a}","mediaType":"video","mediaPresets":{"quality":{"type":"high"}}})",
       "= null"},
      {"has_file_processing_settings_override", R"({"fileId":"{a}"})", "= false"},
      {"get_file_output_directory", R"({"fileId":"{b}"})", R"(= {"type":"custom","directory":"/src"})"},
      {"get_file_output_filename", R"({"fileId":"{b}"})", "! missing-file-output-file-name"},
      {"get_file_input_file_behaviour", R"({"fileId":"{b}"})", "! missing-file-input-file-behaviour"},
      {"set_file_output_filename", R"({"fileId":"{b}","params":{"type":"specificName","name":"n"}})", "= null"},
      {"get_file_output_filename", R"({"fileId":"{b}"})", R"(= {"type":"specificName","name":"n"})"},
      {"set_file_input_file_behaviour", R"({"fileId":"{b}","params":{"type":"moveToTrash"}})", "= null"},
      {"get_file_input_file_behaviour", R"({"fileId":"{b}"})", R"(= {"type":"moveToTrash"})"},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const FileCall& step = calls[i];
    const std::string args = with_ids(step.args, a, b);
    // The ids are filled in before parsing, as their marks sit inside JSON strings.
    auto answer = road.client->call("feature_mf_" + step.command, json::parse(args));
    ASSERT_TRUE(answer) << answer.error().render();
    // The prefix keeps a success and a failure with the same text apart. The answer's raw text is
    // compared, not its parsed value, so 1.0 and 1 differ and the order of keys counts.
    const std::string got = answer->ok ? "= " + answer->text : "! " + answer->error();
    // A mismatch does not stop the run, so the first one reported is the one to look at: later
    // rows may fail merely because of it. Calls are numbered from 0.
    EXPECT_EQ(got, with_ids(step.expect, a, b)) << "call " << i << ": " << step.command << " " << args;
  }
  road.stop();
}


// A start that needs a variable the user has not given yet answers null: the
// user is asked for the value instead of being shown an error.
TEST(MainRoadE2e, AMissingVariableAnswersTheTriggerWithNull) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  const fs::path fixtures = road.home.tmp.path() / "fixtures";
  // The fixtures are written before the start, because the program is pointed at this directory
  // when it is launched.
  fixtures_needing_a_token(fixtures);
  // A fatal failure inside the helper ends the helper alone, so it is asked for here before the
  // program is started on incomplete fixtures.
  ASSERT_FALSE(HasFatalFailure());
  road.start(std::nullopt, fixtures);
  ASSERT_TRUE(road.client);
  auto added = road.client->call(
      "feature_mf_handle_files",
      {{"files", json::array({{{"absolutePath", road.clip.string()}}})}, {"source", {{"type", "APP_MENU"}}},
       {"newFilesMode", "JUST_ADD"}});
  ASSERT_TRUE(added && added->ok) << (added ? added->text : added.error().render());

  // The start is tried from two windows, so that the single question checked below is shown not to
  // depend on who asked or how often.
  for (const char* window : {"main", "settings"}) {
    auto answer = road.client->call("feature_mf_trigger_processing", json::object(), window);
    ASSERT_TRUE(answer) << answer.error().render();
    EXPECT_TRUE(answer->ok) << window << ": " << answer->text;
    EXPECT_EQ(answer->value, json(nullptr)) << window;
  }
  auto pending = road.client->call("feature_frontend_events_get_pending_ack_required_events");
  ASSERT_TRUE(pending && pending->ok);
  // The user is asked for the value, once however often the start was tried.
  const json& items = pending->value.at("items");
  ASSERT_EQ(items.size(), 1u) << pending->text;
  EXPECT_EQ(items[0].at("type"), "MISSING_EXTENSION_VARIABLE");
  EXPECT_EQ(items[0].at("extension_name"), "video-optimizer");
  EXPECT_EQ(items[0].at("variable_name"), "token");
  road.stop();
}

// A file whose stored output name is not one path component fails alone with
// that name's refusal; the other file of the same start is compressed.
TEST(MainRoadE2e, AMisnamedOutputFailsItsFileAndTheOtherCompletes) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  auto& client = road.client;
  const fs::path second = road.clips / "second.mp4";
  fs::copy_file(road.clip, second);
  const json files = json::array({{{"absolutePath", road.clip.string()}}, {{"absolutePath", second.string()}}});
  auto added = client->call("feature_mf_handle_files",
                            {{"files", files}, {"source", {{"type", "APP_MENU"}}}, {"newFilesMode", "JUST_ADD"}});
  ASSERT_TRUE(added && added->ok) << (added ? added->text : added.error().render());

  // The ids are told apart by input path: the copy is the one to be misnamed, whatever else is
  // listed is the good one.
  std::string good, bad;
  while (good.empty() || bad.empty()) {
    auto event = client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << road.process->stderr_text();
    const json listed = files_of(*event);
    for (const auto& [id, file] : listed.items()) (file.at("inputPath") == second.string() ? bad : good) = id;
  }
  const json name{{"fileId", bad}, {"params", {{"type", "specificName"}, {"name", "a/b"}}}};
  auto named = client->call("feature_mf_set_file_output_filename", name);
  // The bad name is accepted and stored. Its refusal is expected later, as the status of the file.
  ASSERT_TRUE(named && named->ok) << (named ? named->text : named.error().render());
  auto triggered = client->call("feature_mf_trigger_processing", json::object());
  ASSERT_TRUE(triggered && triggered->ok) << (triggered ? triggered->text : triggered.error().render());

  // Failure counts as an end as well, so the wait below stops however the two files turn out.
  auto ended = [](const json& file) {
    const std::string type = file.at("status").at("type").get<std::string>();
    return type == "completed" || type == "error";
  };
  json list;
  // The files may end in either order, so the loop waits for a list in which both have. Stopping
  // at the first end could leave the good file still processing.
  while (true) {
    auto event = client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << "\nlast list: " << list.dump() << "\n"
                       << road.process->stderr_text();
    list = files_of(*event);
    ASSERT_EQ(list.size(), 2u) << list.dump();
    if (ended(list.at(good)) && ended(list.at(bad))) break;
  }
  const json& refused = list.at(bad).at("status");
  EXPECT_EQ(refused.at("type"), "error") << list.dump();
  // A missing error text reads as empty and fails the check with the status printed, where at()
  // would throw.
  EXPECT_TRUE(refused.value("error", "").starts_with("output-file-name-invalid name=a/b")) << refused.dump();
  EXPECT_EQ(list.at(good).at("status").at("type"), "completed") << list.dump() << "\n" << road.process->stderr_text();
  // The good file gets counter 1, so its refused neighbour did not use up a number.
  EXPECT_TRUE(fs::exists(road.clips / "clip 1.mp4"));
  // The name "a/b" must not be taken as a path: no directory "a" appears beside the clips.
  EXPECT_FALSE(fs::exists(road.clips / "a"));
  road.stop();
}
// The secrets the program holds never reach an analytics body: an error
// event from the web UI that quotes the database passphrase and the local
// API's secret is posted with both replaced.
TEST(MainRoadE2e, SecretsInAnErrorEventArePostedRedacted) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  test_support::ScriptedServer analytics{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  MainRoad road;
  road.start(analytics.url("/i/v0/e/"));
  ASSERT_TRUE(road.client);

  // The real secrets of this run are read from its home and database, since the test could not
  // know them beforehand.
  const std::string passphrase = road.home.passphrase();
  const std::string stored = road.home.query(
      road.home.stores_database, "SELECT value FROM user_settings WHERE key = 'embedded_webserver_api_secret';");
  const std::string api_secret = json::parse(stored).at("secret").get<std::string>();
  // Guards the searches below: an empty passphrase would be found in any body, and a very short
  // one could turn up by chance.
  ASSERT_GE(passphrase.size(), 16u);
  ASSERT_TRUE(api_secret.starts_with("quenlo_")) << api_secret;

  // A secret the user sets through the socket is redacted from then on.
  const std::string later = "quenlo_NewSecretSetThroughTheSocket0000";
  auto set = road.client->call("feature_usersettings_set_embedded_webserver_api_secret", {{"params", {{"secret", later}}}});
  ASSERT_TRUE(set && set->ok) << (set ? set->text : set.error().render());

  // The secrets appear in the error message as well as in the list of causes, alone and inside
  // longer text, so redaction has to reach nested strings and parts of strings.
  const json event{{"_type", "NonFatalError"},
                   {"message", "redaction-probe"},
                   {"thread_name", "main"},
                   {"errorMessage", "key " + passphrase + " and " + api_secret},
                   {"causes", json::array({api_secret, "opened with " + passphrase, "set later " + later})}};
  // The event travels as a string that holds JSON, not as a nested object, hence the dump.
  auto tracked = road.client->call("analytics_track_event", {{"event", event.dump()}});
  ASSERT_TRUE(tracked && tracked->ok) << (tracked ? tracked->text : tracked.error().render());
  ASSERT_TRUE(wait_for_body(analytics, "redaction-probe")) << road.process->stderr_text();
  // No body may hold a secret, so the bodies of other events are searched too, not just the one of
  // the probe.
  for (const std::string& body : bodies(analytics)) {
    EXPECT_EQ(body.find(passphrase), std::string::npos) << body;
    EXPECT_EQ(body.find(api_secret), std::string::npos) << body;
    EXPECT_EQ(body.find(later), std::string::npos) << body;
    // The remaining checks concern the probe alone. They prove that the text was kept with the
    // secrets replaced, which their absence could not tell from a message that was dropped.
    if (body.find("redaction-probe") == std::string::npos) continue;
    EXPECT_NE(body.find("key [redacted] and [redacted]"), std::string::npos) << body;
    EXPECT_NE(body.find("opened with [redacted]"), std::string::npos) << body;
    EXPECT_NE(body.find("set later [redacted]"), std::string::npos) << body;
  }

  road.stop();
}
}  // namespace
}  // namespace quenlo::e2e
