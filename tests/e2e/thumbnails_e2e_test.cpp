// Thumbnails of files handed to the real program through its socket, made by
// Debian's ffmpeg (installed as the "ffmpeg" dependency from an archive the
// content host serves) and pdftoppm.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "e2e/content_host.hpp"
#include "e2e/main_road.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"
#include "security/digest.hpp"
#include "service/archiver/support/zip_writer.hpp"
#include "support/command.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `file -b` prints the description without the path in front, so callers can match its beginning.
// The path goes to the shell in single quotes and must therefore hold none itself.
std::string file_type(const std::string& path) { return test_support::run_command("file -b '" + path + "'").output; }

TEST(ThumbnailsE2e, AddedFilesGetThumbnailsFromTheirTools) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ContentHome home;
  ASSERT_TRUE(home.serve());
  // The machine's own ffmpeg is both packed into the archive and hashed for the manifest, so the
  // two agree whichever build is installed.
  const std::string ffmpeg = test_support::read_file("/usr/bin/ffmpeg");
  test_support::ZipEntry executable("bin/ffmpeg", ffmpeg);
  // A zip entry keeps its Unix mode in the upper 16 bits of the external attributes: octal 0100755
  // is a regular file with rwxr-xr-x. The `u` matters, as the shifted value, 2179792896, is too
  // large for a signed 32-bit int.
  executable.external_attributes = 0100755u << 16;
  test_support::write_file(home.files / "ffmpeg.zip",
                           test_support::make_zip({executable, test_support::ZipEntry("LICENSES-ALL.md", "# FFmpeg\n")}));
  // The digest is that of the executable, not of the zip around it. No missing.zip is written to
  // the host's files here, so the fallback address cannot stand in for the first one.
  const std::string entry = R"({"name":"ffmpeg","description":"Media tool","download_url":")" +
                            home.nginx->url("/ffmpeg.zip") + R"(","download_fallback_url":")" +
                            home.nginx->url("/missing.zip") + R"(","download_sha256":")" + security::sha256_hex(ffmpeg) +
                            R"(","archive_path":"bin/ffmpeg","healthcheck":{"args":["-version"],"exit_code":0,)"
                            R"("combined_output_regex":"ffmpeg version"}})";
  const std::string options =
      R"({"video":{"sections":[]},"image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})";
  ASSERT_TRUE(home.publish_manifest(
      features::remote_config_manifest::test::document(
          {{"predefined_presets", R"({"video":{},"image":{},"gif":{},"pdf":{}})"},
           {"presets_options", options},
           {"media_types_mapping", R"({"mp4":"video","mp3":"video","png":"image","gif":"gif","pdf":"pdf"})"},
           {"dependencies_sideloaded", R"({"linux-x64":{"executables":[)" + entry + "]}}"}}),
      1));
  ASSERT_TRUE(home.publish_extensions(QUENLO_MAINROAD_FIXTURES, 1));

  const fs::path in = home.tmp.path() / "in";
  fs::create_directories(in);
  // The inputs are generated, so no media fixtures are needed, but ffmpeg and img2pdf must be on
  // the path. OUT stands for the quoted input path and IN for the same path unquoted: "IN.png" for
  // page.pdf becomes ".../in/page.pdf.png", an extra file that is never handed over.
  const std::map<std::string, std::string> made{
      {"clip.mp4", "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -pix_fmt yuv420p OUT"},
      {"picture.png", "ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=200x150 -frames:v 1 OUT"},
      {"moving.gif", "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=10 OUT"},
      {"song.mp3", "ffmpeg -nostdin -v error -f lavfi -i sine=duration=1 OUT"},
      {"page.pdf", "ffmpeg -nostdin -v error -f lavfi -i color=c=blue:s=300x200 -frames:v 1 IN.png && img2pdf -o OUT IN.png"}};
  json files = json::array();
  for (const auto& [name, command] : made) {
    std::string line = command;
    const std::string path = (in / name).string();
    // Replaced text is searched again, here and in the next loop, so the temporary path must
    // contain neither OUT nor IN in capitals, or the loops would not end.
    for (auto at = line.find("OUT"); at != std::string::npos; at = line.find("OUT")) line.replace(at, 3, "'" + path + "'");
    for (auto at = line.find("IN"); at != std::string::npos; at = line.find("IN", at + 1)) line.replace(at, 2, path);
    const auto ran = test_support::run_command(line + " 2>&1");
    // Success is judged by the file being there, not by an exit code; the `2>&1` above brings the
    // tool's error text into the failure message.
    ASSERT_TRUE(fs::exists(path)) << ran.output;
    files.push_back({{"absolutePath", path}});
  }

  Running program;
  program.launch(home.start_with_config(), home.socket);
  ASSERT_TRUE(program.client);
  json status;
  initialise_until(*program.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
  ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump() << program.stderr_text();

  auto added = program.client->call("feature_mf_handle_files",
                                    {{"files", files}, {"source", {{"type", "APP_MENU"}}}, {"newFilesMode", "JUST_ADD"}});
  ASSERT_TRUE(added && added->ok) << (added ? added->text : added.error().render());

  // The list is sent again as each thumbnail is stored, until all have one.
  std::map<std::string, std::string> thumbnails;  // input name -> thumbnail
  std::map<std::string, std::string> ids;
  // Each event carries a whole list, so the map is emptied and filled anew, and the loop ends only
  // when a single list has a thumbnail for all five inputs. A failed wait ends the test.
  while (thumbnails.size() < made.size()) {
    auto event = program.client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << json(thumbnails).dump() << program.stderr_text();
    thumbnails.clear();
    const json list = files_of(*event);
    for (const auto& [id, file] : list.items()) {
      const std::string name = fs::path(file.at("inputPath").get<std::string>()).filename().string();
      // Thumbnails are named after the file's id, which the program chooses, so the ids are
      // collected here for the path checks below.
      ids[name] = id;
      if (file.at("thumbnailPath").is_string()) thumbnails[name] = file.at("thumbnailPath");
    }
  }
  const fs::path previews = home.cache / "previews-media";
  EXPECT_EQ(thumbnails["clip.mp4"], (previews / (ids["clip.mp4"] + ".jpg")).string());
  EXPECT_TRUE(file_type(thumbnails["clip.mp4"]).starts_with("JPEG image")) << file_type(thumbnails["clip.mp4"]);
  // These two end in .gif although their content is WebP, which `file` reports as "Web/P".
  for (const char* name : {"picture.png", "moving.gif"}) {
    EXPECT_EQ(thumbnails[name], (previews / (ids[name] + ".gif")).string());
    EXPECT_NE(file_type(thumbnails[name]).find("Web/P"), std::string::npos) << name << file_type(thumbnails[name]);
  }
  EXPECT_EQ(thumbnails["page.pdf"], (previews / (ids["page.pdf"] + ".jpeg")).string());
  EXPECT_TRUE(file_type(thumbnails["page.pdf"]).starts_with("JPEG image")) << file_type(thumbnails["page.pdf"]);
  // The mapping above lists mp3 as video, yet it gets the picture shared by audio files instead of
  // one under its id. Only the tail is compared, which leaves the install prefix open.
  EXPECT_TRUE(thumbnails["song.mp3"].ends_with("/share/quenlo/resources/images/thumbnail-audio.png"))
      << thumbnails["song.mp3"];
  EXPECT_TRUE(fs::exists(thumbnails["song.mp3"]));
  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
