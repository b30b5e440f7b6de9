// Paths holding NUL at every door of the real binary where a path enters:
// the HTTP API, MCP and the IPC commands. The system would see only the text
// before the NUL, so each path here names a real file or folder up to it;
// every door must refuse it and change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "e2e/main_road.hpp"
#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "support/raw_http.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::raw_exchange;

// Made from a count and a character, since a string built from the literal "\0" would stop at its
// first byte and be empty.
const std::string kNul(1, '\0');

// The text of an error with a single cause, which gets no number: caused("a", "b") is a, a blank
// line, "Caused by:" and b indented by four spaces. A longer chain numbers its causes, as the
// extension import below spells out by hand.
std::string caused(const std::string& outer, const std::string& cause) { return outer + "\n\nCaused by:\n    " + cause; }

// Holds the running program and turns the answers of three kinds of door, HTTP, MCP and IPC, into
// plain json values, so that one table can compare them. start() must run first: it fills the
// port, the secret and the ids that the other methods use. state() then gives the snapshot that
// shows whether a refused call changed something.
class HostilePaths : public ::testing::Test {
 protected:
  // The program over the main-road fixtures with the HTTP API and MCP on,
  // and one file listed; after the test entered its private session.
  void start() {
    road_.start();
    ASSERT_TRUE(road_.client);
    const auto api = ipc("feature_usersettings_set_embedded_webserver_http_api_enabled", {{"enabled", true}});
    ASSERT_TRUE(api.ok) << api.text;
    const auto mcp = ipc("feature_usersettings_set_embedded_webserver_mcp_enabled", {{"enabled", true}});
    ASSERT_TRUE(mcp.ok) << mcp.text;
    // This one port serves both /v1/files and /mcp here, so post() sends to it for either.
    const std::string url = mcp.value.at("sharedState").at("embedded_web_server_url");
    port_ = static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
    const auto secret = ipc("feature_usersettings_get_embedded_webserver_api_secret");
    ASSERT_TRUE(secret.ok) << secret.text;
    secret_ = secret.value.at("secret");
    const auto presets = ipc("feature_mediapresets_get_reusable_media_presets_state");
    ASSERT_TRUE(presets.ok) << presets.text;
    preset_ = presets.value.at("items").at(0).at("id");

    std::ofstream(text_file) << "not a video\n";
    // `made` is named in the fixture but not created here, so finding it later shows that a door
    // created a directory.
    fs::create_directories(folder);
    // One listed file gives the per-file commands a real id and lets state() show a removal as
    // well as an addition.
    const auto added = ipc("feature_mf_handle_files", {{"files", json::array({{{"absolutePath", road_.clip.string()}}})},
                                                       {"source", {{"type", "APP_MENU"}}},
                                                       {"newFilesMode", "JUST_ADD"}});
    ASSERT_TRUE(added.ok) << added.text;
    const json files = listed();
    ASSERT_EQ(files.size(), 1u) << files;
    file_id_ = files.begin().key();
  }
  void TearDown() override {
    if (road_.client) road_.stop();
  }

  test_support::Answer ipc(std::string_view cmd, const json& args = json::object()) {
    return road_.program.call(cmd, args);
  }
  // An IPC call's answer as {"err": text} or {"ok": value}.
  json ipc_answer(std::string_view cmd, const json& args) {
    const auto answer = ipc(cmd, args);
    return answer.ok ? json{{"ok", answer.value}} : json{{"err", answer.value}};
  }

  test_support::RawResponse post(const std::string& target, const json& body, const std::string& extra) {
    const std::string text = body.dump();
    return raw_exchange(port_, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(text.size()) + "\r\n" + extra + "\r\n" + text);
  }
  json http_answer(const json& body) {
    const auto r = post("/v1/files", body, "Authorization: Bearer " + secret_ + "\r\n");
    return {{"status", r.status}, {"body", json::parse(r.body, nullptr, false)}};
  }
  // What a tools/call of quenlo_process_files answered: whether the tool
  // refused and its text.
  json mcp_answer(const json& arguments) {
    const json call = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", "quenlo_process_files"}, {"arguments", arguments}}}};
    const auto r = post("/mcp", call, "Accept: application/json, text/event-stream\r\n");
    const json reply = json::parse(r.body, nullptr, false);
    // A tool's refusal arrives as a 200 with a result whose isError is true. Anything else is
    // handed back as status and raw body, which matches no MCP refusal in the table and shows up
    // in the failure message.
    if (r.status != 200 || !reply.is_object() || !reply.contains("result")) return {{"status", r.status}, {"body", r.body}};
    const json& result = reply.at("result");
    return {{"isError", result.value("isError", false)}, {"text", result.at("content").at(0).value("text", "")}};
  }

  // The listed files by id, as the HTTP API lists them.
  json listed() {
    const auto r = raw_exchange(port_, "GET /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret_ +
                                           "\r\n\r\n");
    const json body = json::parse(r.body, nullptr, false);
    // An answer that is not an object comes back as its raw text, so a failed check prints what
    // the server said.
    return body.is_object() ? body.value("files", json()) : json(r.body);
  }

  // Everything a door could have changed: the listed files, the folder that
  // a creation would have made, and each setting that holds a directory.
  json state() {
    // Files are compared by id alone, so details of an entry may change while the doors are tried;
    // the file's output directory is asked for separately below.
    const json files = listed();
    json ids = json::array();
    for (const auto& [id, file] : files.items()) ids.push_back(id);
    // A query that fails puts its error text into the snapshot rather than throwing, so the result
    // differs from a snapshot in which the query worked.
    const auto value = [&](std::string_view cmd, const json& args) {
      const auto answer = ipc(cmd, args);
      return answer.ok ? answer.value : json("failed: " + answer.text);
    };
    return {{"files", ids},
            {"made", fs::exists(made)},
            {"watched", value("feature_usersettings_get_watch_directories", json::object())},
            {"file_output", value("feature_mf_get_file_output_directory", {{"fileId", file_id_}})},
            {"preset_output", value("feature_mediapresets_get_output_directory", {{"id", preset_}})},
            {"folder_output", value("feature_watchdirectories_get_output_directory", {{"directory", folder.string()}})},
            {"folder_settings",
             value("feature_watchdirectories_has_directory_settings", {{"directory", folder.string()}})}};
  }

  // Must stay before the three paths: members are initialised in order of declaration, and those
  // read road_.home.
  MainRoad road_;
  fs::path text_file = road_.home.tmp.path() / "notes.txt";
  fs::path folder = road_.home.tmp.path() / "folder";
  fs::path made = road_.home.tmp.path() / "made";
  uint16_t port_ = 0;
  std::string secret_;
  std::string preset_;
  std::string file_id_;
};

TEST_F(HostilePaths, EveryDoorRefusesAPathHoldingNul) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());
  // A text file and a folder before the NUL, and a folder that a creation
  // would make of the text before it.
  const std::string file = text_file.string() + kNul + ".mp4";
  const std::string dir = folder.string() + kNul + "x";
  const std::string to_make = made.string() + kNul + "x";
  const std::string clip = road_.clip.string();
  const json custom = {{"type", "custom"}, {"directory", dir}};
  // HTTP and MCP answer as for a path that is not there, although the part before the NUL may be.
  // The expected text carries the whole path with its NUL, so a message cut short there would not
  // match.
  const auto missing = [](const std::string& path) { return "Path does not exist: '" + path + "'"; };
  const auto nul_input = [](const std::string& path) {
    return json{{"err", caused("handle-new-files-input-path path=" + path, "path-contains-nul-byte")}};
  };
  const json nul_output = {{"err", "output-directory-contains-nul-byte directory=" + dir}};
  const json nul_folder = {
      {"err", caused("watch-directories-directory-refused directory=" + dir, "path-contains-nul-byte")}};
  // Returns a call to be made later. `entry` is captured by value, because the parameter is gone
  // by the time the loop over the table runs the inner function.
  const auto handle_files = [this](json entry) {
    return [this, entry] {
      return ipc_answer("feature_mf_handle_files", {{"files", json::array({entry})},
                                                    {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                                                    {"newFilesMode", "TRIGGER_IF_IDLE"}});
    };
  };
  // Adds the common prefix, so `get_output_directory` calls
  // feature_watchdirectories_get_output_directory. Name and arguments are copied into the returned
  // function, which outlives these parameters.
  const auto folder_command = [this](std::string name, json args) {
    return [this, name, args] { return ipc_answer("feature_watchdirectories_" + name, args); };
  };
  const json in_folder = {{"directory", dir}};
  // Returns the NUL directory together with a command's other arguments; update() works on a copy,
  // so in_folder stays as it is for the entries that use it alone.
  const auto with = [&](json more) {
    json args = in_folder;
    args.update(more);
    return args;
  };

  // `knock` is a function so that building the table sends nothing: the snapshot below is taken
  // first, and each call then runs under its own trace. The lambdas that capture by reference rely
  // on the locals above, which outlive the loop.
  const struct {
    const char* door;
    std::function<json()> knock;
    json refusal;
  } doors[] = {
      {"http_input_file", [&] { return http_answer({{"files", json::array({{{"inputFileAbsolutePath", file}}})}}); },
       {{"status", 400}, {"body", {{"error", missing(file)}}}}},
      {"http_custom_output_directory",
       [&] {
         // The input file is a real one, so the refusal can come from the output directory alone.
         // That directory is `to_make`, so a server that created the folder before checking the
         // path would show up as "made" in state().
         return http_answer(
             {{"files", json::array({{{"inputFileAbsolutePath", clip},
                                      {"outputDirectory", {{"type", "CustomDirectory"}, {"absolutePath", to_make}}}}})}});
       },
       {{"status", 400}, {"body", {{"error", missing(to_make)}}}}},
      {"mcp_input_file", [&] { return mcp_answer({{"files", json::array({{{"inputFileAbsolutePath", file}}})}}); },
       {{"isError", true}, {"text", missing(file)}}},
      {"mcp_output_directory",
       [&] { return mcp_answer({{"inputFileAbsolutePath", clip}, {"outputDirectoryAbsolutePath", to_make}}); },
       {{"isError", true}, {"text", missing(to_make)}}},
      {"ipc_handle_files_input_file", handle_files({{"absolutePath", file}}), nul_input(file)},
      {"ipc_handle_files_folder", handle_files({{"absolutePath", dir}}), nul_input(dir)},
      {"ipc_handle_files_output_directory",
       handle_files({{"absolutePath", clip}, {"params", {{"outputDirectory", custom}}}}), nul_output},
      {"ipc_file_output_directory",
       [&] { return ipc_answer("feature_mf_set_file_output_directory", {{"fileId", file_id_}, {"params", custom}}); },
       nul_output},
      {"ipc_preset_output_directory",
       [&] { return ipc_answer("feature_mediapresets_set_output_directory", {{"id", preset_}, {"params", custom}}); },
       nul_output},
      {"ipc_watched_directories",
       [&] { return ipc_answer("feature_usersettings_set_watch_directories", {{"directories", json::array({dir})}}); },
       {{"err", caused("usersettings-validate-watch-directories", "Path holds a NUL byte: '" + dir + "'")}}},
      {"ipc_watched_folder_output_directory",
       folder_command("set_output_directory", {{"directory", folder.string()}, {"params", custom}}), nul_output},
      // The commands that name a watched folder.
      {"ipc_folder_set_media_presets",
       folder_command("set_media_presets", with({{"mediaType", "video"}, {"presets", json::object()}})), nul_folder},
      {"ipc_folder_get_media_presets", folder_command("get_media_presets", with({{"mediaType", "video"}})),
       nul_folder},
      {"ipc_folder_set_output_directory",
       folder_command("set_output_directory", with({{"params", {{"type", "sameAsInput"}}}})), nul_folder},
      {"ipc_folder_get_output_directory", folder_command("get_output_directory", in_folder), nul_folder},
      {"ipc_folder_set_output_filename",
       folder_command("set_output_filename", with({{"params", {{"type", "specificName"}, {"name", "a"}}}})),
       nul_folder},
      {"ipc_folder_get_output_filename", folder_command("get_output_filename", in_folder), nul_folder},
      {"ipc_folder_set_input_file_behaviour",
       folder_command("set_input_file_behaviour", with({{"params", {{"type", "keep"}}}})), nul_folder},
      {"ipc_folder_get_input_file_behaviour", folder_command("get_input_file_behaviour", in_folder), nul_folder},
      {"ipc_folder_set_enable_copy_fs_metadata",
       folder_command("set_enable_copy_fs_metadata", with({{"enabled", true}})), nul_folder},
      {"ipc_folder_get_enable_copy_fs_metadata", folder_command("get_enable_copy_fs_metadata", in_folder),
       nul_folder},
      {"ipc_folder_has_directory_settings", folder_command("has_directory_settings", in_folder), nul_folder},
      {"ipc_folder_reset_directory_settings", folder_command("reset_directory_settings", in_folder), nul_folder},
      // Paths a command hands to a child process or opens itself.
      {"ipc_video_duration",
       [&] { return ipc_answer("feature_ffmpegremote_get_video_duration", {{"videoPath", clip + kNul + ".mp4"}}); },
       json{{"err", caused("ffmpegremote-path-refused path=" + clip + kNul + ".mp4", "path-contains-nul-byte")}}},
      {"ipc_gif_frames",
       [&] { return ipc_answer("feature_ffmpegremote_get_gif_frames_metadata", {{"gifPath", clip + kNul + ".gif"}}); },
       json{{"err", caused("ffmpegremote-path-refused path=" + clip + kNul + ".gif", "path-contains-nul-byte")}}},
      {"ipc_extension_import",
       [&] { return ipc_answer("feature_ext_import_extension", {{"source", file}, {"bypass", json::array()}}); },
       json{{"ok",
             {{"status", "failure"},
              {"details", "ext-import-read-manifest source=" + file + "\n\nCaused by:\n    0: ext-import-read-file path=" +
                              file + "\n    1: path-contains-nul-byte"}}}}},
  };
  // Taken once, after the setup, and reused for each door, so a lasting change made by one door
  // also fails the doors tried after it; the first failing trace names the culprit.
  const json before = state();
  ASSERT_EQ(before.at("files").size(), 1u) << before;
  for (const auto& d : doors) {
    SCOPED_TRACE(d.door);
    // The whole answer is compared, not just whether the call failed: the extension import, for
    // one, refuses inside an "ok" value whose status is "failure".
    EXPECT_EQ(d.knock(), d.refusal);
    EXPECT_EQ(state(), before);
  }
}

}  // namespace
}  // namespace quenlo::e2e
