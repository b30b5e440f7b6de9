#pragma once
// The main-road video extension with a second stage that waits, through
// /bin/sh, until a gate file exists: a job that the test can hold running.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "e2e/content_host.hpp"
#include "e2e/main_road.hpp"
#include "support/files.hpp"

namespace quenlo::e2e {

// The extension's code; empty when the fixture no longer reads as expected.
inline std::string holding_video_extension(const std::filesystem::path& gate) {
  std::string code = test_support::read_file(std::filesystem::path(QUENLO_MAINROAD_FIXTURES) / "video-optimizer.mjs");
  const std::string hold = R"(if (c.stage.id === "hold") return ["-c", 'while [ ! -e "$0" ]; do sleep 0.05; done', )" +
                           nlohmann::json(gate.string()).dump() + "];";
  const std::pair<std::string, std::string> edits[] = {
      {"return { ffmpeg:",
       R"(return { sh: { absolutePath: "/bin/sh", healthcheck: { exitCode: 0, args: ["-c", "true"] } }, ffmpeg:)"},
      {R"(stages: [{ id: "encode", executableId: "ffmpeg" }],)",
       R"(stages: [{ id: "encode", executableId: "ffmpeg" }, { id: "hold", executableId: "sh" }],)"},
      {"makeStageArgs(c) {", "makeStageArgs(c) {\n    " + hold},
  };
  for (const auto& [from, to] : edits) {
    const auto at = code.find(from);
    if (at == std::string::npos) return {};
    code.replace(at, from.size(), to);
  }
  return code;
}

// The main-road extensions in `dir`, the video one holding at `gate`; false
// when the fixture no longer reads as expected.
inline bool write_holding_fixtures(const std::filesystem::path& dir, const std::filesystem::path& gate) {
  const std::string video = holding_video_extension(gate);
  if (video.empty()) return false;
  std::filesystem::create_directories(dir);
  for (const std::string& name : kPredefinedExtensions)
    if (name != "video-optimizer")
      std::filesystem::copy_file(std::filesystem::path(QUENLO_MAINROAD_FIXTURES) / (name + ".mjs"),
                                 dir / (name + ".mjs"));
  std::ofstream(dir / "video-optimizer.mjs") << video;
  return true;
}

// Adds the road's clip, started at once, and waits until its job holds after
// its encode; false when it never did (the test has failed then).
inline bool hold_clip(MainRoad& road) {
  const nlohmann::json files = nlohmann::json::array({{{"absolutePath", road.clip.string()}}});
  auto added = road.program.call("feature_mf_handle_files", {{"files", files},
                                                             {"source", {{"type", "APP_MENU"}}},
                                                             {"newFilesMode", "TRIGGER_IF_IDLE"}});
  EXPECT_TRUE(added.ok) << added.text;
  if (!added.ok) return false;
  while (true) {
    auto event = road.client->wait_event("media-handler-files");
    EXPECT_TRUE(event) << event.error().render() << road.program.stderr_text();
    if (!event) return false;
    const nlohmann::json listed = files_of(*event);
    for (const auto& [id, file] : listed.items()) {
      if (file.at("inputPath") != road.clip.string()) continue;
      const nlohmann::json& status = file.at("status");
      if (status.at("type") == "processing" && status.at("stage").at("id") == "hold") return true;
    }
  }
}

}  // namespace quenlo::e2e
