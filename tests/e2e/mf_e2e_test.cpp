// The road of one file through the real program: a video dropped on the main
// window is added, scheduled, compressed by the video extension with the
// system's ffmpeg, named by the default preset and written to the history.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/content_host.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::IpcClient;

// The list event's payload is the list's JSON text as a string.
json files_of(const json& payload) { return json::parse(payload.get<std::string>()); }

TEST(MainRoadE2e, AVideoDroppedOnTheMainWindowIsCompressedBesideItsInput) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ContentHome home;
  auto served = home.serve();
  ASSERT_TRUE(served) << served.error().render();
  const std::string options =
      R"({"video":{"sections":[{"id":"quality","options":[{"id":"high","type":"singleSelect"}]}]},)"
      R"("image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})";
  auto published = home.publish_manifest(
      features::remote_config_manifest::test::document(
          {{"predefined_presets", R"({"video":{"quality":{"type":"high"}},"image":{},"gif":{},"pdf":{}})"},
           {"presets_options", options},
           // Nothing to download: the extension runs the system's ffmpeg.
           {"dependencies_sideloaded", R"({"linux-x64":{"executables":[]}})"}}),
      1);
  ASSERT_TRUE(published) << published.error().render();
  auto modules = home.publish_extensions(QUENLO_MAINROAD_FIXTURES, 1);
  ASSERT_TRUE(modules) << modules.error().render();

  const fs::path clips = home.tmp.path() / "clips";
  fs::create_directories(clips);
  const fs::path clip = clips / "clip.mp4";
  const auto made = test_support::run_command(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -pix_fmt yuv420p '" +
      clip.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(clip)) << made.output;

  auto process = home.start_with_config();
  ASSERT_TRUE(process) << process.error().render();
  auto client = IpcClient::connect(home.socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(client) << client.error().render() << process->stderr_text();
  json status;
  initialise_until(*client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
  ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump() << process->stderr_text();

  const json args{{"files", json::array({{{"absolutePath", clip.string()}}})},
                  {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                  {"newFilesMode", "TRIGGER_IF_IDLE"}};
  auto answer = client->call("feature_mf_handle_files", args);
  ASSERT_TRUE(answer) << answer.error().render();
  ASSERT_TRUE(answer->ok) << answer->text;
  EXPECT_EQ(answer->value, json(nullptr));

  // The file's states in the order the list showed them, each once.
  std::vector<std::string> states;
  json file;
  while (true) {
    auto event = client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << "\nstates so far: " << json(states).dump() << "\n"
                       << process->stderr_text();
    const json files = files_of(*event);
    ASSERT_EQ(files.size(), 1u) << files.dump();
    file = files.begin().value();
    const std::string state = file.at("status").at("type").get<std::string>();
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
  const auto probed = test_support::run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                                output.string() + "' 2>&1");
  EXPECT_EQ(probed.output, "h264\n");

  EXPECT_EQ(home.query(home.stores_database, "SELECT value FROM user_settings WHERE key = 'output_file_counter';"),
            "2\n");
  const fs::path extensions_database = home.databases / "8b8a9712-92a0-4f1b-9b85-97fb309850ab.db";
  EXPECT_EQ(home.query(extensions_database, "SELECT status, extension_name, media_type, input_file_path, "
                                           "output_file_path FROM jobs_history;"),
            "success|video-optimizer|video|" + clip.string() + "|" + output.string() + "\n");

  ASSERT_TRUE(process->signal(SIGINT));
  EXPECT_EQ(process->wait(), 0) << process->stderr_text();
}

}  // namespace
}  // namespace quenlo::e2e
