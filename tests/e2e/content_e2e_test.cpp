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

#include "codec/base64.hpp"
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

// A job's context as the engine hands it to an extension.
json job(const std::string& extension, const std::string& quality, const std::string& stage,
         const json& files, const json& output = nullptr) {
  return {{"filesParams", {{"inputFileExtension", extension}, {"outputFileName", "out"}}},
          {"params", {{"presets", {{"quality", {{"type", quality}}}}}}},
          {"stage", {{"id", stage}, {"executableId", "tool"}}},
          {"files", files},
          {"output", output}};
}
json call(const std::string& method, json context) { return {{method, std::move(context)}}; }
json line(const std::string& stream, const std::string& text) { return {{"type", stream}, {"line", text}}; }
json code(int value) { return {{"type", "code"}, {"code", value}}; }

// Each extension's command lines by quality, its progress, and how a run's
// end is read, from the modules as served.
TEST(ContentE2e, TheModulesBuildEachCommandAndReadEachEnd) {
  const json video_files{{"input", "/in/a.mov"}, {"out", "/o/a.mp4"}};
  const json png_files{{"input", "/in/p.png"}, {"quantised", "/t/q.png"}, {"out", "/o/p.png"}};
  const json jpeg_files{{"input", "/in/j.jpg"}, {"decoded", "/t/d.ppm"}, {"out", "/o/j.jpg"}};
  const json pdf_files{{"input", "/in/d.pdf"}, {"out", "/o/50% off.pdf"}};
  const json gif_files{{"input", "/in/g.gif"}, {"out", "/o/g.gif"}};
  // Each call is {method: context}; the answers come in the calls' order.
  struct Case {
    std::string name, extension;
    std::vector<json> calls, answers;
  };
  const std::vector<Case> cases{
      {"video high", "video-optimizer",
       {call("makeStageArgs", job("mov", "high", "encode", video_files))},
       {{"-hide_banner", "-nostdin", "-y", "-i", "/in/a.mov", "-c:v", "libx264", "-preset", "medium", "-crf", "26",
         "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "/o/a.mp4"}}},
      {"video low", "video-optimizer",
       {call("makeStageArgs", job("mov", "low", "encode", video_files))},
       {{"-hide_banner", "-nostdin", "-y", "-i", "/in/a.mov", "-c:v", "libx264", "-preset", "medium", "-crf", "34",
         "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "/o/a.mp4"}}},
      {"video progress over the logged duration", "video-optimizer",
       {call("onNewLine", job("mp4", "high", "encode", video_files, line("stdout", "out_time_us=1000000"))),
        call("onNewLine", job("mp4", "high", "encode", video_files,
                          line("stderr", "  Duration: 00:00:02.00, start: 0.000000, bitrate: 224 kb/s"))),
        call("onNewLine", job("mp4", "high", "encode", video_files, line("stdout", "out_time_us=1000000"))),
        call("onNewLine", job("mp4", "high", "encode", video_files, line("stdout", "progress=continue"))),
        call("onExit", job("mp4", "high", "encode", video_files, code(0)))},
       {{{"type", "skip"}}, {{"type", "skip"}}, {{"type", "progress"}, {"percentage", 50}}, {{"type", "skip"}},
        {{"type", "complete"}}}},
      {"video that exits 0 without its trailer", "video-optimizer",
       {call("onNewLine", job("mp4", "high", "encode", video_files,
                          line("stderr", "[mp4 @ 0x1] Error writing trailer of /o/a.mp4: No space left on device"))),
        call("onNewLine", job("mp4", "high", "encode", video_files, line("stderr", "Conversion failed!"))),
        call("onExit", job("mp4", "high", "encode", video_files, code(0)))},
       {{{"type", "skip"}}, {{"type", "skip"}},
        {{"type", "error"}, {"error", "[mp4 @ 0x1] Error writing trailer of /o/a.mp4: No space left on device"}}}},
      {"PNG medium, both stages", "images-optimizer",
       {call("makeStageArgs", job("png", "medium", "quantise", png_files)),
        call("makeStageArgs", job("png", "medium", "deflate", png_files))},
       {{"--force", "--quality=0-80", "--speed", "3", "--strip", "--output", "/t/q.png", "--", "/in/p.png"},
        {"-quiet", "-clobber", "-o2", "-strip", "all", "-out", "/o/p.png", "/t/q.png"}}},
      {"PNG that fails: its last standard-error line", "images-optimizer",
       {call("onNewLine", job("png", "high", "quantise", png_files, line("stderr", "error: first"))),
        call("onNewLine", job("png", "high", "quantise", png_files, line("stderr", "  cannot open /in/p.png  "))),
        call("onNewLine", job("png", "high", "quantise", png_files, line("stdout", "ignored"))),
        call("onExit", job("png", "high", "quantise", png_files, code(15)))},
       {{{"type", "skip"}}, {{"type", "skip"}}, {{"type", "skip"}},
        {{"type", "error"}, {"error", "cannot open /in/p.png"}}}},
      {"JPEG low, both stages", "images-optimizer",
       {call("makeStageArgs", job("jpg", "low", "decode", jpeg_files)),
        call("makeStageArgs", job("jpg", "low", "encode", jpeg_files))},
       {{"-outfile", "/t/d.ppm", "/in/j.jpg"},
        {"-quality", "65", "-optimize", "-progressive", "-outfile", "/o/j.jpg", "/t/d.ppm"}}},
      {"JPEG cut short though djpeg exits 0", "images-optimizer",
       {call("onNewLine", job("jpg", "high", "decode", jpeg_files,
                          line("stderr", "Premature end of JPEG file"))),
        call("onExit", job("jpg", "high", "decode", jpeg_files, code(0)))},
       {{{"type", "skip"}}, {{"type", "error"}, {"error", "Premature end of JPEG file"}}}},
      {"GIF low", "gif-optimizer",
       {call("makeStageArgs", job("gif", "low", "optimise", gif_files))},
       {{"-O3", "--lossy=120", "/in/g.gif", "-o", "/o/g.gif"}}},
      {"PDF high and low, % as a page template", "pdf-optimizer",
       {call("makeStageArgs", job("pdf", "high", "rewrite", pdf_files)),
        call("makeStageArgs", job("pdf", "low", "rewrite", pdf_files))},
       {{"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dPDFSETTINGS=/ebook",
         "-sOutputFile=/o/50%% off.pdf", "/in/d.pdf"},
        {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dPDFSETTINGS=/screen",
         "-dColorImageResolution=50", "-dGrayImageResolution=50", "-dMonoImageResolution=50",
         "-sOutputFile=/o/50%% off.pdf", "/in/d.pdf"}}},
      {"an unknown quality reads as high; a tool killed by a signal", "gif-optimizer",
       {call("makeStageArgs", job("GIF", "extreme", "optimise", gif_files)),
        call("onExit", job("gif", "high", "optimise", gif_files, {{"type", "signal"}, {"signal", 9}}))},
       {{"-O3", "--lossy=30", "/in/g.gif", "-o", "/o/g.gif"},
        {{"type", "error"}, {"error", "tool ended with signal 9"}}}},
      {"supported inputs", "video-optimizer",
       {call("checkExtensionSupportsFile", job("MKV", "high", "encode", video_files)),
        call("checkExtensionSupportsFile", job("gif", "high", "encode", video_files))},
       {true, false}},
  };
  test_support::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(tmp.path() / "calls.json", json(c.calls).dump());
    const auto ran = test_support::run_command(
        "node " + quoted(fs::path(QUENLO_SOURCE_DIR) / "tests/e2e/content_modules.mjs") + " " +
        quoted(fs::path(QUENLO_CONTENT_DIR)) + " " + c.extension + " \"$(cat " + quoted(tmp.path() / "calls.json") +
        ")\" 2>&1");
    ASSERT_TRUE(ran.ok()) << ran.output;
    EXPECT_EQ(json::parse(ran.output), json(c.answers));
  }
}

// Every served path, each once, without the signatures beside them.
const std::vector<std::string> kServed{"remote-config/manifest/v1.json",
                                       "quenlo/internal-configs/releases/download/v1/v1.json",
                                       "cli-extensions/video-optimizer/v1.mjs",
                                       "cli-extensions/gif-optimizer/v1.mjs",
                                       "cli-extensions/images-optimizer/v1.mjs",
                                       "cli-extensions/pdf-optimizer/v1.mjs",
                                       "extensions-publishing/registry.json5",
                                       "l10n/core/v1.json",
                                       "l10n/react/v1.json"};

TEST(ContentE2e, SetUpMakesTheKeyOnceSignsEveryFileAndLeavesUnchangedFilesAlone) {
  test_support::TempDir tmp;
  const fs::path key_dir = tmp.path() / "config" / "content-key";
  const fs::path key = key_dir / "signing.key";
  const fs::path www = tmp.path() / "build" / "content" / "www";
  const std::string prepare = "QUENLO_CONTENT_KEY_DIR=" + quoted(key_dir) + " QUENLO_CONTENT_PORT=40001 " +
                              quoted(fs::path(QUENLO_CONTENT_DIR) / "prepare") + " " +
                              quoted(tmp.path() / "build") + " 2>&1 >" + quoted(tmp.path() / "settings");
  const auto first = test_support::run_command(prepare);
  ASSERT_TRUE(first.ok()) << first.output;
  EXPECT_EQ(first.output.find("PRIVATE"), std::string::npos) << "the key is never printed";
  EXPECT_EQ(fs::status(key_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The build gets the hosts and the public half alone.
  const auto public_pem = test_support::run_command("openssl pkey -pubout -in " + quoted(key));
  ASSERT_TRUE(public_pem.ok());
  const std::string public_base64 = codec::base64_encode(public_pem.output);
  EXPECT_EQ(public_base64.size(), 152u);
  EXPECT_EQ(test_support::read_file(tmp.path() / "settings"),
            "QUENLO_CONTENT_HOST=http://127.0.0.1:40001\nQUENLO_MANIFEST_FALLBACK_HOST=http://localhost:40001\n"
            "REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64=" + public_base64 + "\n");
  test_support::write_file(tmp.path() / "public.pem", public_pem.output);

  // Every file, the dependency archives among them, verifies with that key.
  std::map<fs::path, fs::file_time_type> times;
  std::size_t archives = 0;
  for (const auto& entry : fs::recursive_directory_iterator(www))
    if (entry.is_regular_file()) times[entry.path()] = entry.last_write_time();
  for (const std::string& path : kServed) EXPECT_TRUE(times.count(www / path)) << path;
  for (const auto& [file, time] : times) {
    if (file.extension() == ".signature") continue;
    archives += file.extension() == ".zip";
    ASSERT_TRUE(times.count(file.string() + ".signature")) << file;
    // Base64 on one line, ended by a line feed.
    const std::string signature = test_support::read_file(file.string() + ".signature");
    ASSERT_EQ(signature.find('\n'), signature.size() - 1) << file;
    const auto raw = codec::base64_decode_strict(signature.substr(0, signature.size() - 1));
    ASSERT_TRUE(raw) << file;
    test_support::write_file(tmp.path() / "raw", std::string(raw->begin(), raw->end()));
    const auto verified = test_support::run_command(
        "openssl pkeyutl -verify -rawin -pubin -inkey " + quoted(tmp.path() / "public.pem") + " -in " + quoted(file) +
        " -sigfile " + quoted(tmp.path() / "raw") + " 2>&1");
    EXPECT_EQ(verified.output, "Signature Verified Successfully\n") << file;
  }
  EXPECT_EQ(archives, 7u);

  // A second set-up keeps the key and touches no unchanged file.
  const std::string key_text = test_support::read_file(key);
  const auto second = test_support::run_command(prepare);
  ASSERT_TRUE(second.ok()) << second.output;
  EXPECT_EQ(test_support::read_file(key), key_text);
  for (const auto& [file, time] : times) EXPECT_EQ(fs::last_write_time(file), time) << file;
}

}  // namespace
}  // namespace quenlo::e2e
