#pragma once
// The program started over the main-road fixtures (the predefined video
// extension running the system's ffmpeg), initialised, with one short clip
// made beside it; shared by the tests that drive files through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "e2e/content_host.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"

namespace quenlo::e2e {

// The list event's payload is the list's JSON text as a string.
inline nlohmann::json files_of(const nlohmann::json& payload) {
  return nlohmann::json::parse(payload.get<std::string>());
}

// A copy of the main-road fixtures in `dir` whose video extension needs the
// variable "token", which has no value yet. Fails the calling test when the
// extension's text is not as expected.
inline void fixtures_needing_a_token(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const std::string& name : kPredefinedExtensions)
    std::filesystem::copy_file(std::filesystem::path(QUENLO_MAINROAD_FIXTURES) / (name + ".mjs"), dir / (name + ".mjs"));
  std::string video = test_support::read_file(dir / "video-optimizer.mjs");
  const std::string_view none = "extensionVariables() {\n    return {};";
  const auto at = video.find(none);
  ASSERT_NE(at, std::string::npos);
  video.replace(at, none.size(),
                "extensionVariables() {\n    return { token: { type: \"external\", format: \"string\", "
                "description: \"a token\" } };");
  std::ofstream(dir / "video-optimizer.mjs", std::ios::trunc) << video;
}

// The program started over the main-road fixtures, initialised, with one
// short clip made beside it.
struct MainRoad {
  ContentHome home;
  std::filesystem::path clips = home.tmp.path() / "clips";
  std::filesystem::path clip = clips / "clip.mp4";
  Running program;
  std::optional<test_support::ChildProcess>& process = program.process;
  std::optional<test_support::IpcClient>& client = program.client;

  // Fails the calling test when a step fails; check `client` afterwards.
  void start(const std::optional<std::string>& analytics_url = std::nullopt,
             const std::filesystem::path& fixtures = QUENLO_MAINROAD_FIXTURES, bool until_initialised = true,
             const Env& extra = {}) {
    auto served = home.serve(analytics_url);
    ASSERT_TRUE(served) << served.error().render();
    const std::string options =
        R"({"video":{"sections":[{"id":"quality","options":[{"id":"high","type":"singleSelect"}]}]},)"
        R"("image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})";
    auto published = home.publish_manifest(
        features::remote_config_manifest::test::document(
            {{"predefined_presets", R"({"video":{"quality":{"type":"high"}},"image":{},"gif":{},"pdf":{}})"},
             {"presets_options", options},
             // Audio files count as video; their picture is a placeholder.
             {"media_types_mapping", R"({"mp4":"video","mp3":"video","png":"image","gif":"gif","pdf":"pdf"})"},
             // Nothing to download: the extension runs the system's ffmpeg.
             {"dependencies_sideloaded", R"({"linux-x64":{"executables":[]}})"}}),
        1);
    ASSERT_TRUE(published) << published.error().render();
    auto modules = home.publish_extensions(fixtures, 1);
    ASSERT_TRUE(modules) << modules.error().render();

    std::filesystem::create_directories(clips);
    const auto made = test_support::run_command(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 "
        "-pix_fmt yuv420p '" + clip.string() + "' 2>&1");
    ASSERT_TRUE(std::filesystem::exists(clip)) << made.output;

    program.launch(home.start_with_config(extra), home.socket);
    if (!client || !until_initialised) return;
    nlohmann::json status;
    initialise_until(*client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
    ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump() << process->stderr_text();
  }

  void stop() { program.stop(); }
};

}  // namespace quenlo::e2e
