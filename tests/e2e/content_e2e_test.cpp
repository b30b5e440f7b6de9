// The content that set-up builds from content/, signed with the test's own
// key and served on loopback: the first start downloads and checks every
// tool, one file of each media type comes out smaller and still readable,
// and the next start trusts what it installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/content_host.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// One input made by the test, and what must read the same on the output.
struct Medium {
  std::string name;
  std::string make;    // shell command writing IN
  std::string reads;   // shell command printing what IN and its output share
  std::string expect;  // that text, as read from the input
};

std::string with_in(std::string command, const fs::path& file) {
  for (std::size_t at; (at = command.find("IN")) != std::string::npos;) command.replace(at, 2, quoted(file));
  return command;
}

const std::vector<Medium> kMedia{
    {"clip.mp4",
     "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=2:size=640x360:rate=25 -f lavfi -i sine=duration=2 "
     "-c:v libx264 -crf 10 -pix_fmt yuv420p -c:a aac -shortest IN",
     "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 IN", "h264\naac\n"},
    {"picture.png", "ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=800x600 -frames:v 1 IN",
     "identify -format '%m %wx%h\\n' IN", "PNG 800x600\n"},
    {"photo.jpg",
     "ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=800x600 -frames:v 1 -q:v 1 IN",
     "identify -format '%m %wx%h\\n' IN", "JPEG 800x600\n"},
    {"moving.gif", "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=10 IN",
     "identify -format '%m\\n' IN | sort | uniq -c | tr -s ' '", " 20 GIF\n"},
    {"scan.pdf",
     // A page scanned at 300 dpi: the tool leaves pictures below its
     // resolution as they are.
     "ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=2400x1800 -frames:v 1 -q:v 1 IN.jpg && "
     "img2pdf --imgsize 8inx6in IN.jpg -o IN",
     "pdfinfo IN | grep '^Pages:' | tr -s ' '", "Pages: 1\n"},
};

struct ServedContent {
  ContentHome home;
  fs::path media = home.tmp.path() / "media";

  // The tree set-up builds, from the test's key, for the test's host; the
  // test configuration names the manifest "/manifest.json".
  void build() {
    auto served = home.serve();
    ASSERT_TRUE(served) << served.error().render();
    const std::string host = home.nginx->url("");
    const auto built = test_support::run_command("python3 " + quoted(fs::path(QUENLO_CONTENT_DIR) / "build.py") +
                                                 " --out " + quoted(home.files) + " --key " +
                                                 quoted(home.key->private_pem) + " --host " + host +
                                                 " --fallback-host " + host + " 2>&1");
    ASSERT_TRUE(built.ok()) << built.output;
    for (const char* suffix : {"", ".signature"})
      fs::create_symlink(home.files / ("remote-config/manifest/v1.json" + std::string(suffix)),
                         home.files / ("manifest.json" + std::string(suffix)));
  }

  std::vector<std::string> start(Running& program) {
    program.launch(home.start_with_config(), home.socket);
    if (!program.client) return {};
    json last;
    return initialise_until(*program.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, last);
  }
};

// Statuses as they came, repeats folded.
std::vector<std::string> folded(const std::vector<std::string>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen)
    if (out.empty() || out.back() != s) out.push_back(s);
  return out;
}

TEST(ContentE2e, TheServedToolsInstallAndMakeEveryMediaTypeSmaller) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ServedContent content;
  content.build();
  if (::testing::Test::HasFatalFailure()) return;

  fs::create_directories(content.media);
  json files = json::array();
  for (const Medium& m : kMedia) {
    const fs::path in = content.media / m.name;
    const auto made = test_support::run_command(with_in(m.make, in) + " 2>&1");
    ASSERT_TRUE(fs::exists(in)) << m.name << ": " << made.output;
    ASSERT_EQ(test_support::run_command(with_in(m.reads, in) + " 2>&1").output, m.expect) << m.name;
    files.push_back({{"absolutePath", in.string()}});
  }

  {
    Running program;
    const auto first = folded(content.start(program));
    ASSERT_FALSE(first.empty()) << program.stderr_text();
    ASSERT_EQ(first.back(), "SUCCESS") << json(first).dump() << program.stderr_text();
    EXPECT_EQ(first.front(), "VALIDATION_CRITICAL");
    EXPECT_NE(std::find(first.begin(), first.end(), "DEPS_DOWNLOADING"), first.end()) << json(first).dump();

    auto answer = program.call("feature_mf_handle_files", {{"files", files},
                                                           {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                                                           {"newFilesMode", "TRIGGER_IF_IDLE"}});
    ASSERT_TRUE(answer.ok) << answer.text << program.stderr_text();

    std::map<std::string, json> ended;  // by input path
    while (ended.size() < kMedia.size()) {
      auto event = program.client->wait_event("media-handler-files");
      ASSERT_TRUE(event) << event.error().render() << program.stderr_text();
      const json list = json::parse(event->get<std::string>());
      for (const auto& [id, file] : list.items()) {
        const std::string state = file.at("status").at("type");
        if (state == "completed" || state == "error") ended[file.at("inputPath")] = file;
      }
    }
    for (const Medium& m : kMedia) {
      SCOPED_TRACE(m.name);
      const fs::path in = content.media / m.name;
      const json& file = ended.at(in.string());
      ASSERT_EQ(file.at("status").at("type"), "completed") << file.dump();
      ASSERT_EQ(file.at("outputFiles").size(), 1u) << file.dump();
      const fs::path out = file.at("outputFiles")[0].at("path").get<std::string>();
      EXPECT_EQ(out.extension(), in.extension());
      ASSERT_TRUE(fs::exists(out));
      EXPECT_LT(fs::file_size(out), fs::file_size(in));
      EXPECT_EQ(test_support::run_command(with_in(m.reads, out) + " 2>&1").output, m.expect);
      EXPECT_TRUE(fs::exists(in)) << "the original stays";
    }
    program.stop();
  }

  // A changed byte in a served module is refused: the stored copy stays and
  // the next start needs nothing downloaded.
  const fs::path module = content.home.files / "cli-extensions/video-optimizer/v1.mjs";
  std::string text = test_support::read_file(module);
  text[text.find("smaller")] = 'S';
  test_support::write_file(module, text);
  Running again;
  const auto second = folded(content.start(again));
  EXPECT_EQ(second, (std::vector<std::string>{"VALIDATION_CRITICAL", "SUCCESS"})) << again.stderr_text();
  const auto listed = again.call("feature_ext_get_extensions_list");
  EXPECT_NE(listed.text.find("Makes videos smaller"), std::string::npos) << listed.text;
  EXPECT_EQ(listed.text.find("Makes videos Smaller"), std::string::npos) << listed.text;
}

}  // namespace
}  // namespace quenlo::e2e
