// The content that set-up builds from content/, signed with the test's own
// key and served on loopback: the first start downloads and checks every
// tool, one file of each media type comes out smaller and still readable,
// and the next start trusts what it installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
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

// Single quotes keep spaces and `$` in a path from being read by the shell, and let a suffix be
// joined on: `'/m/scan.pdf'.jpg` is the one word /m/scan.pdf.jpg.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// One input made by the test, and what must read the same on the output.
struct Medium {
  std::string name;
  std::string make;    // shell command writing IN
  std::string reads;   // shell command printing what IN and its output share
  std::string expect;  // that text, as read from the input
};

// Replaces each "IN" in the command, also as the start of a longer word: with /m/scan.pdf,
// `img2pdf IN.jpg -o IN` becomes `img2pdf '/m/scan.pdf'.jpg -o '/m/scan.pdf'`. Helper files
// therefore land beside the input. A command in the tables must not contain these two capitals for
// another purpose, since they would be replaced too.
std::string with_in(std::string command, const fs::path& file) {
  const std::string path = quoted(file);
  // The search goes on after each path put in: the test's own folder may hold "IN".
  for (std::size_t at = command.find("IN"); at != std::string::npos; at = command.find("IN", at + path.size()))
    command.replace(at, 2, path);
  return command;
}

// `expect` holds what compression may not change, not a full description. For the GIF, two seconds
// at 10 frames a second give 20 frames; `identify` prints a line for each, `uniq -c` counts them,
// and `tr -s` squeezes the padding to one space, hence " 20 GIF". The clip lists its video codec
// before its audio codec because the streams were mapped in that order. The PDF's picture is 2400
// pixels across 8 inches, which is 300 dpi.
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

// The private home together with the content it serves. One object can carry several program
// starts, and because they share the home, a later start finds what an earlier one installed.
struct ServedContent {
  ContentHome home;
  fs::path media = home.tmp.path() / "media";

  // The tree set-up builds, from the test's key, for the test's host; the
  // test configuration names the manifest "/manifest.json".
  void build() {
    // The server comes up before the tree is built because `build.py` is given its address. The
    // assertions in here only leave this function, so a caller has to look at `HasFatalFailure()`
    // before it goes on.
    auto served = home.serve();
    ASSERT_TRUE(served) << served.error().render();
    const std::string host = home.nginx->url("");
    const auto built = test_support::run_command("python3 " + quoted(fs::path(QUENLO_CONTENT_DIR) / "build.py") +
                                                 " --out " + quoted(home.files) + " --key " +
                                                 quoted(home.key->private_pem) + " --host " + host +
                                                 " --fallback-host " + host + " 2>&1");
    ASSERT_TRUE(built.ok()) << built.output;
    // The signature is linked as well as the manifest, since it is a file of its own with the
    // suffix added to the whole name: "manifest.json.signature" beside "manifest.json".
    for (const char* suffix : {"", ".signature"})
      fs::create_symlink(home.files / ("remote-config/manifest/v1.json" + std::string(suffix)),
                         home.files / ("manifest.json" + std::string(suffix)));
  }

  // Launches the program on this home and returns the bootstrap statuses in the order they came,
  // the last being the one that ended the wait. The result is empty when no client connected, so
  // check for that before using `front()` or `back()`. The last status may also be the critical
  // error; the caller has to tell the two apart.
  std::vector<std::string> start(Running& program) {
    program.launch(home.start_with_config(), home.socket);
    if (!program.client) return {};
    json last;
    return initialise_until(*program.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, last);
  }
};

// Hands the files to the running program and waits until each has ended;
// the entries by input path.
std::map<std::string, json> process_files(Running& program, const json& files) {
  // The answer only says that the files were accepted. How each one ended arrives later, in the
  // "media-handler-files" events read below.
  auto answer = program.call("feature_mf_handle_files", {{"files", files},
                                                         {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                                                         {"newFilesMode", "TRIGGER_IF_IDLE"}});
  EXPECT_TRUE(answer.ok) << answer.text << program.stderr_text();
  std::map<std::string, json> ended;
  if (!answer.ok) return ended;
  // A set, so that a path given twice counts once. The loop compares the number of ended files
  // with this size, and `ended` is keyed by path too; a plain count of `files` could then never be
  // reached.
  std::set<std::string> wanted;
  for (const json& file : files) wanted.insert(file.at("absolutePath").get<std::string>());
  while (ended.size() < wanted.size()) {
    auto event = program.client->wait_event("media-handler-files");
    // The error is rendered only when the expectation fails, because GoogleTest evaluates the
    // streamed message on failure alone. Returning what has ended so far then lets the caller's
    // size assertion report the shortfall.
    EXPECT_TRUE(event) << event.error().render() << program.stderr_text();
    if (!event) return ended;
    // The event's payload is a string that itself contains JSON, so it needs a second parse.
    const json list = json::parse(event->get<std::string>());
    for (const auto& [id, file] : list.items()) {
      const std::string state = file.at("status").at("type");
      const std::string input = file.at("inputPath");
      // Entries of files from an earlier call to the same program are passed over, because their
      // paths are not in `wanted`. An "error" counts as ended, or one failed file would keep the
      // loop waiting; callers check the status themselves. A later event overwrites the entry
      // stored for the same path.
      if (wanted.contains(input) && (state == "completed" || state == "error")) ended[input] = file;
    }
  }
  return ended;
}

// Statuses as they came, repeats folded.
std::vector<std::string> folded(const std::vector<std::string>& seen) {
  // Only neighbours are folded: A, A, B, A becomes A, B, A. A status that comes back after another
  // one therefore stays visible, and the number of progress reports does not matter to a
  // comparison.
  std::vector<std::string> out;
  for (const auto& s : seen)
    if (out.empty() || out.back() != s) out.push_back(s);
  return out;
}

// Two starts on one home. The first must download the tools and process a file of each medium; the
// second runs after a served module was altered and must manage with what is already stored. The
// order matters: without the first start there would be no stored copy to fall back on.
TEST(ContentE2e, TheServedToolsInstallAndMakeEveryMediaTypeSmaller) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ServedContent content;
  content.build();
  // An `ASSERT` inside `build()` returns from `build()` only, so without this line the test would
  // go on with no content to serve.
  if (::testing::Test::HasFatalFailure()) return;

  fs::create_directories(content.media);
  json files = json::array();
  for (const Medium& m : kMedia) {
    const fs::path in = content.media / m.name;
    const auto made = test_support::run_command(with_in(m.make, in) + " 2>&1");
    ASSERT_TRUE(fs::exists(in)) << m.name << ": " << made.output;
    // The reading command is tried on the input first. A tool on this machine that prints another
    // form is then found here and not mistaken for a fault in the program's output.
    ASSERT_EQ(test_support::run_command(with_in(m.reads, in) + " 2>&1").output, m.expect) << m.name;
    files.push_back({{"absolutePath", in.string()}});
  }

  {
    // The block ends the first program before the second start, which uses the same home and
    // socket.
    Running program;
    const auto first = folded(content.start(program));
    ASSERT_FALSE(first.empty()) << program.stderr_text();
    ASSERT_EQ(first.back(), "SUCCESS") << json(first).dump() << program.stderr_text();
    EXPECT_EQ(first.front(), "VALIDATION_CRITICAL");
    // The download status shows that the tools came from the served content on this first start.
    // The second start below compares the whole list of statuses and has no such entry.
    EXPECT_NE(std::find(first.begin(), first.end(), "DEPS_DOWNLOADING"), first.end()) << json(first).dump();

    const std::map<std::string, json> ended = process_files(program, files);
    ASSERT_EQ(ended.size(), kMedia.size());
    for (const Medium& m : kMedia) {
      SCOPED_TRACE(m.name);
      const fs::path in = content.media / m.name;
      const json& file = ended.at(in.string());
      ASSERT_EQ(file.at("status").at("type"), "completed") << file.dump();
      ASSERT_EQ(file.at("outputFiles").size(), 1u) << file.dump();
      const fs::path out = file.at("outputFiles")[0].at("path").get<std::string>();
      EXPECT_EQ(out.extension(), in.extension());
      ASSERT_TRUE(fs::exists(out));
      // Strictly smaller: an output of equal size, such as the input handed back, fails here.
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
  // Changes one letter's case, so the file keeps its length while its bytes no longer match the
  // signature, which is left as it was. The two texts also differ in the extension list, which
  // lets the checks below tell which copy was loaded.
  text[text.find("smaller")] = 'S';
  test_support::write_file(module, text);
  Running again;
  const auto second = folded(content.start(again));
  // The complete list is compared, so a start that downloaded a tool again would fail even if it
  // ended in success.
  EXPECT_EQ(second, (std::vector<std::string>{"VALIDATION_CRITICAL", "SUCCESS"})) << again.stderr_text();
  const auto listed = again.call("feature_ext_get_extensions_list");
  // Both checks are needed: the first shows that the stored module is loaded, while the second
  // alone would also pass on an empty list.
  EXPECT_NE(listed.text.find("Makes videos smaller"), std::string::npos) << listed.text;
  EXPECT_EQ(listed.text.find("Makes videos Smaller"), std::string::npos) << listed.text;
}

// What a command prints, white space at the ends trimmed.
std::string printed(const std::string& command) {
  // White space is removed at the end only; leading spaces stay. The redirection is appended to
  // the command, so in a pipeline it covers just the last program. A command that prints nothing
  // gives an empty string whether it failed or had nothing to say, so a caller that accepts ""
  // accepts both. The cast is needed because `isspace` is not defined for negative `char` values.
  std::string out = test_support::run_command(command + " 2>/dev/null").output;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// The mean SSIM of two pictures or clips over all frames, as ffmpeg measures
// it on RGB; -1 when it cannot be read.
double ssim(const fs::path& a, const fs::path& b) {
  // Both inputs are brought to rgb24 first, so that the filter compares like with like whatever
  // their own pixel formats are. Its summary ends in a form such as " All:0.987654 (19.08)": the
  // last match is taken, the five characters of the label are skipped, and `stod` stops at the
  // space. The filter refuses pictures of different sizes, which leaves no summary; the -1 then
  // fails any of the thresholds used below.
  const std::string out = test_support::run_command(
      "ffmpeg -nostdin -hide_banner -i " + quoted(a) + " -i " + quoted(b) +
      " -lavfi '[0]format=rgb24[a];[1]format=rgb24[b];[a][b]ssim' -f null - 2>&1").output;
  const auto at = out.rfind(" All:");
  return at == std::string::npos ? -1.0 : std::stod(out.substr(at + 5));
}

// A PDF's pages as pictures at 100 dpi, page by page in one file each.
std::vector<fs::path> rendered(const fs::path& pdf, const fs::path& dir) {
  // Each file in `dir` is taken for a page, so every document needs a directory of its own. The
  // listing has no fixed order, but `pdftoppm` pads page numbers to equal width, so sorting by
  // name gives page order.
  fs::create_directories(dir);
  test_support::run_command("pdftoppm -r 100 -png " + quoted(pdf) + " " + quoted(dir / "page") + " 2>&1");
  std::vector<fs::path> pages;
  for (const auto& e : fs::directory_iterator(dir)) pages.push_back(e.path());
  std::sort(pages.begin(), pages.end());
  return pages;
}

// The lowest horizontal resolution of a PDF's pictures, in ppi.
int lowest_ppi(const fs::path& pdf) {
  // `pdfimages -list` prints two heading lines, which `NR>2` skips, and has the horizontal
  // resolution in column 13. The numeric sort puts the lowest value first. A document without
  // pictures prints no rows and gives -1, so a picture lost on the way also fails a minimum such
  // as 96.
  const std::string list = printed("pdfimages -list " + quoted(pdf) + " | awk 'NR>2 {print $13}' | sort -n | head -1");
  return list.empty() ? -1 : std::stoi(list);
}

// How a file that the program kept as it is shows: completed, the input its
// only output, and "already optimised" said.
void expect_kept(const json& entry, const fs::path& in, const std::string& bytes) {
  // A "completed" status alone would not tell a kept file from a compressed one, so the warning,
  // the output path and the bytes are checked too. A missing warning reads as "" and fails the
  // expectation instead of throwing. The size assertion leaves only this function, so the caller
  // goes on after it.
  EXPECT_EQ(entry.at("status").at("type"), "completed") << entry.dump();
  EXPECT_TRUE(entry.at("status").value("warning", "").starts_with("input-already-optimized ")) << entry.dump();
  ASSERT_EQ(entry.at("outputFiles").size(), 1u) << entry.dump();
  EXPECT_EQ(entry.at("outputFiles")[0].at("path"), in.string());
  ASSERT_TRUE(fs::exists(in)) << "the original stays";
  EXPECT_EQ(test_support::read_file(in), bytes) << "the original is as it was";
}

// Real inputs a person keeps: a sideways phone photo with a wide-gamut
// profile comes out upright with the same profile, 4:4:4 and 10-bit clips
// come out as 8-bit 4:2:0 High that every player decodes, a PDF's 96-dpi
// photo keeps its resolution, and an input no attempt makes smaller enough
// stays as it is, also when it was to go to the Trash. The program's own
// outputs, given back, are kept or come out smaller at an SSIM of 0.98.
TEST(ContentE2e, OutputsAreUprightInTheirColoursPlayableAndNeverWorseThanTheirInputs) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ServedContent content;
  content.build();
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path& media = content.media;
  fs::create_directories(media);
  const fs::path icc = "/usr/share/color/icc/ghostscript/a98.icc";
  // This profile is embedded in two of the inputs and hashed again for the comparison with their
  // outputs, so nothing below would mean anything without it.
  ASSERT_TRUE(fs::exists(icc));
  const std::string ffmpeg = "ffmpeg -nostdin -v error -y ";
  struct Made {
    std::string name, command;
  };
  // Each input carries one property to follow through the program. Orientation 6 asks a viewer for
  // a quarter turn, so 640x480 pixels show as 480x640. The 350 dpi has to reach the output
  // unchanged. The clips start as 4:4:4 and as 10-bit, neither of which fits the High profile. The
  // PDF's photo is 768 pixels across 8 inches, or 96 dpi. In the `exiftool` calls, `<=` loads a
  // tag from a file, and the single quotes stop the shell from taking `<` as a redirection.
  const std::vector<Made> made{
      // Stored sideways: displayed, it is 480 wide and 640 high. Soft as a
      // photo is: the synthetic picture's sharp edges are not.
      {"sideways.jpg", ffmpeg + "-f lavfi -i testsrc2=size=640x480 -vf gblur=sigma=1.5 -frames:v 1 -q:v 2 IN && "
                       "exiftool -q -overwrite_original '-ICC_Profile<=" + icc.string() + "' -Orientation#=6 "
                       "-JFIF:ResolutionUnit=inches -JFIF:XResolution=350 -JFIF:YResolution=350 IN"},
      // Compressed hard already: every attempt comes out larger.
      {"stale.jpg", ffmpeg + "-f lavfi -i testsrc2=size=640x480 -frames:v 1 -q:v 31 IN"},
      {"full.mp4", ffmpeg + "-f lavfi -i testsrc2=duration=2:size=320x240:rate=25 -c:v libx264 -crf 10 "
                   "-pix_fmt yuv444p IN"},
      {"deep.mp4", ffmpeg + "-f lavfi -i testsrc2=duration=2:size=320x240:rate=25 -c:v libx264 -crf 10 "
                   "-pix_fmt yuv420p10le IN"},
      {"optimised.png", ffmpeg + "-f lavfi -i mandelbrot=size=400x300 -frames:v 1 IN.src.png && pngquant "
                        "--quality=65-80 --output IN -- IN.src.png && optipng -quiet -o7 IN"},
      {"fresh.png", ffmpeg + "-f lavfi -i mandelbrot=size=400x300 -frames:v 1 IN && "
                    "exiftool -q -overwrite_original '-ICC_Profile<=" + icc.string() + "' IN"},
      {"moving.gif", ffmpeg + "-f lavfi -i testsrc=duration=2:size=320x240:rate=10 IN"},
      // A photo page at 96 dpi, without a colour profile.
      {"photo.pdf", ffmpeg + "-f lavfi -i mandelbrot=size=768x576 -frames:v 1 -q:v 2 IN.jpg && "
                    "img2pdf --imgsize 8inx6in IN.jpg -o IN"},
  };
  // Asks for the input to be moved to the Trash. It is set on the two files that are expected to
  // be kept, where obeying it would remove the only copy.
  const json to_trash = {{"inputFileBehaviour", {{"type", "moveToTrash"}}}};
  json files = json::array();
  std::map<std::string, std::string> bytes;
  for (const Made& m : made) {
    const fs::path in = media / m.name;
    const auto ran = test_support::run_command(with_in(m.command, in) + " 2>&1");
    ASSERT_TRUE(ran.ok() && fs::exists(in)) << m.name << ": " << ran.output;
    // Read before the program starts, so that later size and content checks compare with the input
    // as it was made, whatever has become of the file since.
    bytes[m.name] = test_support::read_file(in);
    json file = {{"absolutePath", in.string()}};
    if (m.name == "stale.jpg" || m.name == "optimised.png") file["params"] = to_trash;
    files.push_back(file);
  }
  // Checks that the inputs really have the properties under test. Without a stored rotation or the
  // 96 dpi, the later checks could pass without proving anything.
  ASSERT_EQ(printed("exiftool -n -s3 -Orientation " + quoted(media / "sideways.jpg")), "6");
  ASSERT_EQ(lowest_ppi(media / "photo.pdf"), 96);
  // The home's own Trash, in the freedesktop layout that keeps trashed files in Trash/files under
  // the data directory.
  const fs::path trash = content.home.tmp.path() / "data" / "Trash" / "files";

  Running program;
  ASSERT_EQ(content.start(program).back(), "SUCCESS") << program.stderr_text();
  const std::map<std::string, json> first = process_files(program, files);
  ASSERT_EQ(first.size(), made.size());
  std::map<std::string, fs::path> out;
  for (const Made& m : made) {
    const json& entry = first.at((media / m.name).string());
    ASSERT_EQ(entry.at("status").at("type"), "completed") << entry.dump() << program.stderr_text();
    ASSERT_EQ(entry.at("outputFiles").size(), 1u) << entry.dump();
    out[m.name] = entry.at("outputFiles")[0].at("path").get<std::string>();
    // For a kept file the output path is the input path, so equal size is allowed here. The checks
    // further down ask for strictly less where a gain is expected.
    EXPECT_LE(fs::file_size(out[m.name]), bytes[m.name].size()) << m.name << " is never larger";
  }

  {
    SCOPED_TRACE("the photo: upright as displayed, with the same profile");
    const fs::path in = media / "sideways.jpg";
    const fs::path o = out["sideways.jpg"];
    EXPECT_LT(fs::file_size(o), fs::file_size(in));
    // Width and height have changed places against the stored 640x480, which shows that the pixels
    // themselves were turned and not just the tag passed on.
    EXPECT_EQ(printed("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + quoted(o)), "480,640");
    // No tag and the value 1 both mean "show as stored". A 6 left on pixels that are already
    // upright would make viewers turn them a second time.
    EXPECT_TRUE(printed("exiftool -n -s3 -Orientation " + quoted(o)) == "" ||
                printed("exiftool -n -s3 -Orientation " + quoted(o)) == "1");
    // The profile is binary, so hashes are compared. Both commands let `sha256sum` read standard
    // input, so both lines end in the same "-" and can be compared whole.
    const std::string profile = printed("exiftool -b -ICC_Profile " + quoted(o) + " | sha256sum");
    EXPECT_EQ(profile, printed("sha256sum < " + quoted(icc)));
    // With `-n` the unit prints as a number, and 1 stands for the inches written into the input.
    // The unit matters as much as the two values, because 350 per centimetre would be another
    // size.
    EXPECT_EQ(printed("exiftool -n -s3 -JFIF:ResolutionUnit -JFIF:XResolution -JFIF:YResolution " + quoted(o)),
              "1\n350\n350");
    // ffmpeg shows the input as EXIF says: the same picture, upright (one
    // turned the other way or upside down scores far lower).
    EXPECT_GE(ssim(in, o), 0.95);
  }
  for (const std::string name : {"full.mp4", "deep.mp4"}) {
    SCOPED_TRACE(name + ": 8-bit 4:2:0 High, decodable");
    const fs::path o = out[name];
    EXPECT_LT(fs::file_size(o), bytes[name].size());
    // Profile and pixel format are checked together: 4:4:4 or 10-bit video would need a profile
    // above High, which many players do not decode.
    EXPECT_EQ(printed("ffprobe -v error -select_streams v:0 -show_entries stream=profile,pix_fmt -of csv=p=0 " +
                      quoted(o)), "High,yuv420p");
    // Decodes the whole clip and throws the frames away. At this log level any text is a decoding
    // error, and `ffmpeg` can report one and still exit with 0, so the output has to be empty as
    // well.
    const auto decoded = test_support::run_command("ffmpeg -nostdin -v error -i " + quoted(o) + " -f null - 2>&1");
    EXPECT_TRUE(decoded.ok() && decoded.output.empty()) << decoded.output;
  }
  {
    SCOPED_TRACE("kept as they are, also when they were to go to the Trash");
    expect_kept(first.at((media / "stale.jpg").string()), media / "stale.jpg", bytes["stale.jpg"]);
    expect_kept(first.at((media / "optimised.png").string()), media / "optimised.png", bytes["optimised.png"]);
    // The Trash directory may not exist at all, and `is_empty` throws on a missing path, so
    // existence has to be tested first.
    EXPECT_FALSE(fs::exists(trash) && !fs::is_empty(trash)) << "nothing went to the Trash";
  }
  {
    SCOPED_TRACE("the picture keeps its colour profile");
    const fs::path o = out["fresh.png"];
    EXPECT_LT(fs::file_size(o), bytes["fresh.png"].size());
    EXPECT_EQ(printed("exiftool -b -ICC_Profile " + quoted(o) + " | sha256sum"), printed("sha256sum < " + quoted(icc)));
  }
  {
    SCOPED_TRACE("the photo page: smaller, its photo at its resolution");
    const fs::path o = out["photo.pdf"];
    EXPECT_LT(fs::file_size(o), bytes["photo.pdf"].size());
    // The page may shrink through stronger compression but not by scaling its photo down. At 96
    // dpi, fewer pixels would already show on a screen.
    EXPECT_GE(lowest_ppi(o), 96);
  }

  // The program's own outputs, given back under names of their own.
  const fs::path again = content.home.tmp.path() / "again";
  fs::create_directories(again);
  json second_files = json::array();
  const std::vector<std::string> given{"sideways.jpg", "fresh.png", "moving.gif", "photo.pdf"};
  for (const std::string& name : given) {
    fs::copy_file(out[name], again / name);
    second_files.push_back({{"absolutePath", (again / name).string()}});
  }
  const std::map<std::string, json> second = process_files(program, second_files);
  ASSERT_EQ(second.size(), given.size());
  for (const std::string& name : given) {
    SCOPED_TRACE(name + " given back");
    const fs::path in = again / name;
    const json& entry = second.at(in.string());
    ASSERT_EQ(entry.at("status").at("type"), "completed") << entry.dump();
    ASSERT_EQ(entry.at("outputFiles").size(), 1u) << entry.dump();
    const fs::path o = entry.at("outputFiles")[0].at("path").get<std::string>();
    // Two ends are allowed. If the output is the input itself, it must be reported as kept and
    // still equal the first round's output, from which it was copied. Otherwise it has to be
    // smaller and look nearly the same.
    if (o == in) {
      expect_kept(entry, in, test_support::read_file(out[name]));
      continue;
    }
    EXPECT_LT(fs::file_size(o), fs::file_size(in));
    // `ffmpeg` compares the pictures and the animation directly. A PDF has to be rendered to
    // pictures first and is then compared page by page.
    if (name != "photo.pdf") {
      EXPECT_GE(ssim(in, o), 0.98);
      continue;
    }
    const auto given_pages = rendered(in, content.home.tmp.path() / "pages-given");
    const auto out_pages = rendered(o, content.home.tmp.path() / "pages-out");
    // Asserted before the loop because both lists are read with one index; a lost page would
    // otherwise lead past the end of the second list.
    ASSERT_EQ(given_pages.size(), out_pages.size());
    for (std::size_t i = 0; i < given_pages.size(); ++i) EXPECT_GE(ssim(given_pages[i], out_pages[i]), 0.98);
  }
  program.stop();
}

// A job's context as the engine hands it to an extension.
json job(const std::string& extension, const std::string& quality, const std::string& stage,
         const json& files, const json& output = nullptr) {
  // Only the values that the cases vary are parameters. `output` stays null when arguments are
  // asked for, and carries a line of output or the way the tool ended when a module is to read
  // one.
  return {{"filesParams", {{"inputFileExtension", extension}, {"outputFileName", "out"}}},
          {"params", {{"presets", {{"quality", {{"type", quality}}}}}}},
          {"stage", {{"id", stage}, {"executableId", "tool"}}},
          {"files", files},
          {"output", output}};
}
// The double braces matter: a list whose elements are pairs starting with a string becomes a JSON
// object, here with the method name as its single key.
json call(const std::string& method, json context) { return {{method, std::move(context)}}; }
json line(const std::string& stream, const std::string& text) { return {{"type", stream}, {"line", text}}; }
json code(int value) { return {{"type", "code"}, {"code", value}}; }

// Each extension's command lines by quality, its progress, and how a run's
// end is read, from the modules as served.
TEST(ContentE2e, TheModulesBuildEachCommandAndReadEachEnd) {
  // The paths stand for roles: /in for the source, /t for files between two stages, /o for the
  // result. The test creates none of them, because it compares argument lists and answers and runs
  // no media tool.
  const json video_files{{"input", "/in/a.mov"}, {"out", "/o/a.mp4"}};
  const json png_files{{"input", "/in/p.png"}, {"quantised", "/t/q.png"}, {"out", "/o/p.png"}};
  const json jpeg_files{{"input", "/in/j.jpg"}, {"profile", "/t/p.icc"}, {"thumbnail", "/t/t.ppm"},
                        {"decoded", "/t/d.ppm"}, {"upright", "/t/u.ppm"}, {"out", "/o/j.jpg"}};
  // The percent sign is deliberate. Ghostscript reads `%` in its output name as a page-number
  // template, so the expected argument has it doubled: "50% off.pdf" is passed as "50%% off.pdf".
  const json pdf_files{{"input", "/in/d.pdf"}, {"out", "/o/50% off.pdf"}};
  const json gif_files{{"input", "/in/g.gif"}, {"out", "/o/g.gif"}};
  // Each call is {method: context}; the answers come in the calls' order.
  struct Case {
    // The calls of a case share one `node` process, so what a module remembers from one call
    // affects the next, as it does between a logged duration and a later progress line. Every case
    // starts a new process and therefore sees nothing of the others.
    std::string name, extension;
    std::vector<json> calls, answers;
  };
  // Progress: one second of output is skipped while the duration is unknown, and is 50 percent
  // once 2.00 seconds were logged. Audio: 96 kb/s is copied at high, where the rate is 128k, but
  // 128 kb/s is encoded again at low, where it is 64k. `pngquant` exits with 98 when its result
  // would be larger; that counts as complete, and `optipng` then reads /in/p.png instead of
  // /t/q.png. An exit code of 0 is not enough: an error line seen earlier still turns the end into
  // an error.
  const std::vector<Case> cases{
      {"video high", "video-optimizer",
       {call("makeStageArgs", job("mov", "high", "encode", video_files))},
       {{"-hide_banner", "-nostdin", "-y", "-i", "/in/a.mov", "-vf", "crop=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v",
         "libx264", "-preset", "medium", "-crf", "26", "-profile:v", "high", "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-b:a", "128k", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "/o/a.mp4"}}},
      {"video low", "video-optimizer",
       {call("makeStageArgs", job("mov", "low", "encode", video_files))},
       {{"-hide_banner", "-nostdin", "-y", "-i", "/in/a.mov", "-vf", "crop=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v",
         "libx264", "-preset", "medium", "-crf", "34", "-profile:v", "high", "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-b:a", "64k", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "/o/a.mp4"}}},
      {"video probed: HDR tone-mapped to BT.709, small AAC copied", "video-optimizer",
       {call("makeStageArgs", job("mov", "high", "probe", video_files)),
        call("onNewLine", job("mov", "high", "probe", video_files,
                          line("stderr", "  Stream #0:0[0x1](und): Video: hevc (Main 10) (hvc1 / 0x31637668), "
                                         "yuv420p10le(tv, bt2020nc/bt2020/smpte2084), 3840x2160, 40000 kb/s"))),
        call("onNewLine", job("mov", "high", "probe", video_files,
                          line("stderr", "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, "
                                         "stereo, fltp, 96 kb/s (default)"))),
        call("onExit", job("mov", "high", "probe", video_files, code(0))),
        call("makeStageArgs", job("mov", "high", "encode", video_files))},
       {{"-hide_banner", "-nostdin", "-i", "/in/a.mov", "-map", "0:v:0", "-frames:v", "1", "-f", "null", "-"},
        {{"type", "skip"}}, {{"type", "skip"}}, {{"type", "complete"}},
        {"-hide_banner", "-nostdin", "-y", "-i", "/in/a.mov", "-vf",
         "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
         "zscale=t=bt709:m=bt709:r=tv,format=yuv420p,crop=trunc(iw/2)*2:trunc(ih/2)*2",
         "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-c:v", "libx264", "-preset",
         "medium", "-crf", "26", "-profile:v", "high", "-pix_fmt", "yuv420p", "-c:a", "copy", "-movflags",
         "+faststart", "-progress", "pipe:1", "-nostats", "/o/a.mp4"}}},
      {"video probed: AAC above the rate is encoded again", "video-optimizer",
       {call("onNewLine", job("mp4", "low", "probe", video_files,
                          line("stderr", "  Stream #0:1(eng): Audio: aac (LC), 44100 Hz, stereo, fltp, 128 kb/s"))),
        call("makeStageArgs", job("mp4", "low", "encode", video_files))},
       {{{"type", "skip"}},
        {"-hide_banner", "-nostdin", "-y", "-i", "/in/a.mov", "-vf", "crop=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v",
         "libx264", "-preset", "medium", "-crf", "34", "-profile:v", "high", "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-b:a", "64k", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "/o/a.mp4"}}},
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
       {{"--force", "--skip-if-larger", "--quality=50-80", "--speed", "3", "--strip", "--output", "/t/q.png", "--",
         "/in/p.png"},
        {"-quiet", "-clobber", "-o2", "-strip", "all", "-out", "/o/p.png", "/t/q.png"}}},
      {"PNG that pngquant declines: optipng on the input", "images-optimizer",
       {call("makeStageArgs", job("png", "high", "quantise", png_files)),
        call("onExit", job("png", "high", "quantise", png_files, code(98))),
        call("makeStageArgs", job("png", "high", "deflate", png_files))},
       {{"--force", "--skip-if-larger", "--quality=65-90", "--speed", "3", "--strip", "--output", "/t/q.png", "--",
         "/in/p.png"},
        {{"type", "complete"}},
        {"-quiet", "-clobber", "-o2", "-strip", "all", "-out", "/o/p.png", "/in/p.png"}}},
      {"PNG that fails: its last standard-error line", "images-optimizer",
       {call("onNewLine", job("png", "high", "quantise", png_files, line("stderr", "error: first"))),
        call("onNewLine", job("png", "high", "quantise", png_files, line("stderr", "  cannot open /in/p.png  "))),
        call("onNewLine", job("png", "high", "quantise", png_files, line("stdout", "ignored"))),
        call("onExit", job("png", "high", "quantise", png_files, code(15)))},
       {{{"type", "skip"}}, {{"type", "skip"}}, {{"type", "skip"}},
        {{"type", "error"}, {"error", "cannot open /in/p.png"}}}},
      {"JPEG low, the five stages, with the input's profile, stored sideways", "images-optimizer",
       {call("makeStageArgs", job("jpg", "low", "profile", jpeg_files)),
        call("makeStageArgs", job("jpg", "low", "orientation", jpeg_files)),
        call("onNewLine", job("jpg", "low", "orientation", jpeg_files,
                          line("stderr", "[Parsed_metadata_0 @ 0x5592] Orientation=    6"))),
        call("makeStageArgs", job("jpg", "low", "decode", jpeg_files)),
        call("makeStageArgs", job("jpg", "low", "orient", jpeg_files)),
        call("makeStageArgs", job("jpg", "low", "encode", jpeg_files))},
       {{"-scale", "1/8", "-icc", "/t/p.icc", "-outfile", "/t/t.ppm", "/in/j.jpg"},
        {"-hide_banner", "-nostdin", "-lowres", "3", "-noautorotate", "-i", "/in/j.jpg", "-vf", "metadata=mode=print",
         "-frames:v", "1", "-f", "null", "-"},
        {{"type", "skip"}},
        {"-outfile", "/t/d.ppm", "/in/j.jpg"},
        {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", "/t/d.ppm", "-vf", "transpose=1", "-c:v", "ppm",
         "-f", "image2", "-update", "1", "/t/u.ppm"},
        {"-quality", "70", "-optimize", "-progressive", "-icc", "/t/p.icc", "-outfile", "/o/j.jpg", "/t/u.ppm"}}},
      {"grey JPEG without a profile", "images-optimizer",
       {call("onNewLine", job("jpg", "high", "profile", jpeg_files,
                          line("stderr", "djpeg: no ICC profile data in JPEG file"))),
        call("onNewLine", job("jpg", "high", "orientation", jpeg_files,
                          line("stderr", "  Stream #0:0: Video: mjpeg (Baseline), gray(bt470bg/unknown/unknown), "
                                         "640x480, 25 fps"))),
        call("makeStageArgs", job("jpg", "high", "orient", jpeg_files)),
        call("makeStageArgs", job("jpg", "high", "encode", jpeg_files))},
       {{{"type", "skip"}}, {{"type", "skip"}},
        {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", "/t/d.ppm", "-vf", "null", "-c:v", "ppm",
         "-f", "image2", "-update", "1", "/t/u.ppm"},
        {"-quality", "85", "-optimize", "-progressive", "-grayscale", "-outfile", "/o/j.jpg", "/t/u.ppm"}}},
      {"JPEG cut short though djpeg exits 0", "images-optimizer",
       {call("onNewLine", job("jpg", "high", "profile", jpeg_files,
                          line("stderr", "Premature end of JPEG file"))),
        call("onExit", job("jpg", "high", "profile", jpeg_files, code(0)))},
       {{{"type", "skip"}}, {{"type", "error"}, {"error", "Premature end of JPEG file"}}}},
      {"GIF low", "gif-optimizer",
       {call("makeStageArgs", job("gif", "low", "optimise", gif_files))},
       {{"-O3", "--lossy=80", "/in/g.gif", "-o", "/o/g.gif"}}},
      {"PDF high and low, % as a page template", "pdf-optimizer",
       {call("makeStageArgs", job("pdf", "high", "rewrite", pdf_files)),
        call("makeStageArgs", job("pdf", "low", "rewrite", pdf_files))},
       {{"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dPDFSETTINGS=/ebook",
         "-sOutputFile=/o/50%% off.pdf", "/in/d.pdf"},
        {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dPDFSETTINGS=/ebook",
         "-dPassThroughJPEGImages=false", "-dColorImageResolution=110", "-dGrayImageResolution=110",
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
    // The calls go through a file because their text is full of quotes. The shell does not
    // interpret the result of `$(cat ...)` again, and the double quotes around it keep it a single
    // argument.
    test_support::write_file(tmp.path() / "calls.json", json(c.calls).dump());
    const auto ran = test_support::run_command(
        "node " + quoted(fs::path(QUENLO_SOURCE_DIR) / "tests/e2e/content_modules.mjs") + " " +
        quoted(fs::path(QUENLO_CONTENT_DIR)) + " " + c.extension + " \"$(cat " + quoted(tmp.path() / "calls.json") +
        ")\" 2>&1");
    ASSERT_TRUE(ran.ok()) << ran.output;
    // Compared as parsed JSON, so the order of object members does not matter, while the order of
    // arguments and of answers does. Standard error is part of the parsed text, so a warning from
    // `node` makes the parse fail rather than go unnoticed.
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

// Runs the same `prepare` command twice. All that the first run leaves behind is examined in
// between, and the key text and file times kept from it are compared after the second.
TEST(ContentE2e, SetUpMakesTheKeyOnceSignsEveryFileAndLeavesUnchangedFilesAlone) {
  test_support::TempDir tmp;
  const fs::path key_dir = tmp.path() / "config" / "content-key";
  const fs::path key = key_dir / "signing.key";
  const fs::path www = tmp.path() / "build" / "content" / "www";
  // The order of the redirections matters: standard error first goes to where standard output
  // points, the captured result, and only then does standard output move to the settings file.
  // `first.output` is therefore the messages alone. The other way round, both would end up in the
  // settings.
  const std::string prepare = "QUENLO_CONTENT_KEY_DIR=" + quoted(key_dir) + " QUENLO_CONTENT_PORT=40001 " +
                              quoted(fs::path(QUENLO_CONTENT_DIR) / "prepare") + " " +
                              quoted(tmp.path() / "build") + " 2>&1 >" + quoted(tmp.path() / "settings");
  const auto first = test_support::run_command(prepare);
  ASSERT_TRUE(first.ok()) << first.output;
  // A private key in PEM form has this word in its heading. The search covers the messages; the
  // settings are compared in full further down, which leaves no room for a key there.
  EXPECT_EQ(first.output.find("PRIVATE"), std::string::npos) << "the key is never printed";
  // The masks drop special bits such as setgid, and the rest must match exactly: 0700 for the
  // directory and 0600 for the key. Any access for the group or others fails.
  EXPECT_EQ(fs::status(key_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The build gets the hosts and the public half alone.
  const auto public_pem = test_support::run_command("openssl pkey -pubout -in " + quoted(key));
  ASSERT_TRUE(public_pem.ok());
  const std::string public_base64 = codec::base64_encode(public_pem.output);
  // 152 characters are 38 groups of four, the encoding of 112 to 114 bytes. An Ed25519 public key
  // in PEM form takes 113 bytes, its last line feed included.
  EXPECT_EQ(public_base64.size(), 152u);
  EXPECT_EQ(test_support::read_file(tmp.path() / "settings"),
            "QUENLO_CONTENT_HOST=http://127.0.0.1:40001\nQUENLO_MANIFEST_FALLBACK_HOST=http://localhost:40001\n"
            "REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64=" + public_base64 + "\n");
  test_support::write_file(tmp.path() / "public.pem", public_pem.output);

  // Every file, the dependency archives among them, verifies with that key.
  std::map<fs::path, fs::file_time_type> times;
  std::size_t archives = 0;
  // Signature files are recorded along with the files they belong to, so the comparison of times
  // at the end covers both.
  for (const auto& entry : fs::recursive_directory_iterator(www))
    if (entry.is_regular_file()) times[entry.path()] = entry.last_write_time();
  for (const std::string& path : kServed) EXPECT_TRUE(times.count(www / path)) << path;
  for (const auto& [file, time] : times) {
    // A signature has no signature of its own. The suffix follows the whole name, as in
    // "v1.json.signature", so `extension()` returns just ".signature" here.
    if (file.extension() == ".signature") continue;
    archives += file.extension() == ".zip";
    ASSERT_TRUE(times.count(file.string() + ".signature")) << file;
    // Base64 on one line, ended by a line feed.
    const std::string signature = test_support::read_file(file.string() + ".signature");
    // The first line feed has to be the last character, which rules out base64 wrapped over
    // several lines as well as a missing end of line.
    ASSERT_EQ(signature.find('\n'), signature.size() - 1) << file;
    // The line feed is cut off before decoding, so the strict decoder gets the base64 text alone.
    const auto raw = codec::base64_decode_strict(signature.substr(0, signature.size() - 1));
    ASSERT_TRUE(raw) << file;
    test_support::write_file(tmp.path() / "raw", std::string(raw->begin(), raw->end()));
    // `-rawin` hands `openssl` the file itself and not a digest made beforehand. The signature has
    // to be a binary file for `-sigfile`, which is why the decoded bytes were written out; that
    // file is overwritten on every pass.
    const auto verified = test_support::run_command(
        "openssl pkeyutl -verify -rawin -pubin -inkey " + quoted(tmp.path() / "public.pem") + " -in " + quoted(file) +
        " -sigfile " + quoted(tmp.path() / "raw") + " 2>&1");
    EXPECT_EQ(verified.output, "Signature Verified Successfully\n") << file;
  }
  // Counted over the whole tree, because `kServed` does not name the archives. The number has to
  // change together with the set of archives that the content builds.
  EXPECT_EQ(archives, 7u);

  // A second set-up keeps the key and touches no unchanged file.
  const std::string key_text = test_support::read_file(key);
  const auto second = test_support::run_command(prepare);
  ASSERT_TRUE(second.ok()) << second.output;
  // A new key would make the public half already given to a build useless, and files signed with
  // it would be refused there.
  EXPECT_EQ(test_support::read_file(key), key_text);
  // Equal times are a stricter test than equal content: a file rewritten with the same bytes would
  // fail. This covers signatures and archives too, so neither may be made again when nothing has
  // changed.
  for (const auto& [file, time] : times) EXPECT_EQ(fs::last_write_time(file), time) << file;
}

}  // namespace
}  // namespace quenlo::e2e
