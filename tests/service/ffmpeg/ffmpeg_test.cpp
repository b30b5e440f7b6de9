// The program's own ffmpeg runs: the executable and the leading arguments,
// the duration and showinfo readers on captured output, and real runs of
// Debian's ffmpeg and pdftoppm on files made here.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/test_support.hpp"
#include "service/ffmpeg/ffmpeg.hpp"
#include "service/ffmpeg/gif.hpp"
#include "service/ffmpeg/gif_showinfo_parser.hpp"
#include "service/ffmpeg/image.hpp"
#include "service/ffmpeg/video.hpp"
#include "service/macos_sips/macos_sips.hpp"
#include "support/case_name.hpp"
#include "support/command.hpp"
#include "support/ipc_client.hpp"
#include "support/failure.hpp"

namespace quenlo::service::ffmpeg {
namespace {

namespace fs = std::filesystem;
using runtime::test::block_on;

runtime::Task<Result<std::optional<std::string>>> answer(Result<std::optional<std::string>> value) { co_return value; }
runtime::Task<bool> flag(bool on) { co_return on; }

// The ffmpeg service over a fixed answer of the dependencies.
Ffmpeg over(Result<std::optional<std::string>> path, bool hardware = false, std::atomic<int>* asked = nullptr) {
  // The lambda builds a new task from the captured answer on each call, so one service can be
  // asked repeatedly. When `asked` is given it counts those calls, and the counter has to outlive
  // the service and its copies because only its address is captured.
  return Ffmpeg(
      [path, asked](std::string name) {
        EXPECT_EQ(name, "ffmpeg");
        if (asked) ++*asked;
        return answer(path);
      },
      [hardware] { return flag(hardware); });
}

// Members are initialised in declaration order, so `current` must stay above `rt`, which is a
// reference obtained from it. `tmp` comes last and is therefore destroyed first.
class FfmpegTest : public ::testing::Test {
 protected:
  runtime::test::CurrentRuntime current{2};
  runtime::Runtime& rt = current.rt();
  test_support::TempDir tmp;

  // Runs ffmpeg to create a file in the temporary directory. The first "OUT" in `command` is
  // replaced by the quoted path, so the command must contain it: without it `find` gives npos and
  // `replace` throws. The path is returned even when the file was not made, since the expectation
  // does not stop the test.
  fs::path make(const std::string& name, const std::string& command) {
    const fs::path path = tmp.path() / name;
    std::string line = command;
    line.replace(line.find("OUT"), 3, "'" + path.string() + "'");
    // `-v error` limits ffmpeg to its error text and `2>&1` brings that text into the captured
    // output, which the expectation below prints.
    const auto made = test_support::run_command("ffmpeg -nostdin -v error -y " + line + " 2>&1");
    EXPECT_TRUE(fs::exists(path)) << made.output;
    return path;
  }
};

TEST_F(FfmpegTest, BaseArgumentsLeadWithTheFixedThreeAndAccelerationWhenOn) {
  for (const bool on : {false, true}) {
    std::vector<std::string> given{"-i", "in.mp4"};
    const auto args = block_on(rt, over(std::optional<std::string>("/x"), on).base_args(given));
    std::vector<std::string> expected{"-y", "-hide_banner", "-nostdin"};
    // `-hwaccel` is an input option in ffmpeg and applies to the `-i` that follows it, so it has
    // to come after the fixed arguments but before the caller's own.
    if (on) expected.insert(expected.end(), {"-hwaccel", "auto"});
    expected.insert(expected.end(), {"-i", "in.mp4"});
    EXPECT_EQ(args, expected) << on;
  }
}

TEST_F(FfmpegTest, TheExecutableIsResolvedOnceAndItsFailuresPassThrough) {
  std::atomic<int> asked = 0;
  const Ffmpeg found = over(std::optional<std::string>("/deps/ffmpeg/bin/ffmpeg"), false, &asked);
  // The copy is taken before the first lookup. A count of 1 after asking both objects therefore
  // shows that copies share one resolved path instead of each resolving it.
  const Ffmpeg copy = found;
  EXPECT_EQ(block_on(rt, found.executable_path()).value(), "/deps/ffmpeg/bin/ffmpeg");
  EXPECT_EQ(block_on(rt, copy.executable_path()).value(), "/deps/ffmpeg/bin/ffmpeg");
  EXPECT_EQ(asked.load(), 1);

  // A successful lookup that holds no path becomes the service's own not-found failure, while a
  // failure of the lookup itself, as in the next case, comes through with no context added.
  auto missing = block_on(rt, over(std::optional<std::string>()).executable_path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "ffmpeg-executable-not-found");
  auto failing = block_on(rt, over(fail("deps-provider-unsafe-path name=ffmpeg")).executable_path());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().render(), "deps-provider-unsafe-path name=ffmpeg");
  // A failure is not cached: the next call asks again.
  EXPECT_EQ(test_support::failure_message(block_on(rt, over(std::optional<std::string>()).executable_path())),
            "ffmpeg-executable-not-found");
}

struct DurationCase {
  std::string name;
  std::string output;
  std::string expected;  // the line, or "!" and the failure
};

TEST_F(FfmpegTest, TheDurationIsTheFirstLineWithoutNotAvailable) {
  // "N/A" anywhere in a line rules that line out, so a known duration of 00:00:02.50 with an
  // unknown bitrate still fails. The search then continues, which is why `later_good_line` returns
  // its second line. The accepted line keeps its two leading spaces.
  const std::vector<DurationCase> cases{
      {"plain", "Input #0, mov\n  Duration: 00:00:01.00, start: 0.000000, bitrate: 54 kb/s\n  Stream #0",
       "  Duration: 00:00:01.00, start: 0.000000, bitrate: 54 kb/s"},
      {"only_not_available", "  Duration: N/A, start: 0.000000, bitrate: N/A\r\n",
       "!ffmpeg-get-video-duration-failed-no-duration"},
      {"bitrate_not_available", "  Duration: 00:00:02.50, start: 0.000000, bitrate: N/A\n",
       "!ffmpeg-get-video-duration-failed-no-duration"},
      {"later_good_line", "  Duration: N/A, bitrate: N/A\r\r\n  Duration: 00:00:03.00, start: 0.0, bitrate: 9 kb/s",
       "  Duration: 00:00:03.00, start: 0.0, bitrate: 9 kb/s"},
      {"nothing", "", "!ffmpeg-get-video-duration-failed-no-duration"},
  };
  for (const auto& c : cases) {
    auto line = video::duration_line(split_lines(c.output));
    // Folds both outcomes into one string so that a single comparison covers them; the "!" keeps a
    // failure from being mistaken for a returned line.
    EXPECT_EQ(line ? *line : "!" + line.error().render(), c.expected) << c.name;
  }
}

struct ShowinfoCase {
  std::string name;
  std::string output;
  std::vector<FfmpegGifFrame> frames;
};

TEST_F(FfmpegTest, ShowinfoLinesGiveFramesByNumber) {
  const std::string prefix = "[Parsed_showinfo_0 @ 0x55d0c8a3e2c0] ";
  // Builds one showinfo line. It carries both `duration:` and `duration_time:`, and `pts:` next to
  // `pts_time:`, so the parser has to match whole keys. The frame number is passed with its
  // padding, so a value may stand some spaces after its colon.
  auto line = [&](const std::string& n, const std::string& duration, const std::string& size) {
    return prefix + "n:" + n + " pts:      0 pts_time:0       duration:     10 duration_time:" + duration +
           " fmt:bgra sar:0/1 s:" + size + " i:P iskey:1 type:I checksum:AB701183\n";
  };
  // Frames come out ordered by number, whatever the input order: 2 then 1 gives 1 then 2. A
  // repeated number keeps only the last line, so frame 3 ends as 0.3 and 16x12. A line whose size
  // or duration cannot be read is dropped without failing the rest.
  const std::vector<ShowinfoCase> cases{
      {"one_frame", line("   0", "0.1", "320x240"), {{0, 0.1f, 320, 240}}},
      {"by_number", line("   2", "0.2", "8x6") + line("   1", "0.05", "8x6"), {{1, 0.05f, 8, 6}, {2, 0.2f, 8, 6}}},
      {"later_line_wins", line("   3", "0.1", "8x6") + line("   3", "0.3", "16x12"), {{3, 0.3f, 16, 12}}},
      {"size_without_x", line("   0", "0.1", "320"), {}},
      {"size_with_two_x", line("   0", "0.1", "3x2x1"), {}},
      {"no_duration_time", prefix + "n:   0 pts:      0 pts_time:0 fmt:bgra s:320x240\n", {}},
      {"duration_not_a_number", line("   0", "abc", "320x240"), {}},
      {"plus_sign", line("+4", "0.5", "2x2"), {{4, 0.5f, 2, 2}}},
      {"keys_in_any_order", "duration_time:0.25 s:4x4 n: 7\r\n", {{7, 0.25f, 4, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(gif_showinfo_parser::parse(c.output), c.frames) << c.name;
}

TEST_F(FfmpegTest, FramesMetadataIsWrittenInItsKeyOrder) {
  const FramesMetadata metadata{.frames = {{3, 0.1f, 320, 240}}};
  // The duration is a float and must be written as 0.1; widening it to double before printing
  // would give digits such as 0.10000000149.
  EXPECT_EQ(codec::to_json_text(metadata),
            R"({"frames":[{"index":3,"durationSeconds":0.1,"width":320,"height":240}]})");
  // No frames still writes the key with an empty array, so a reader can rely on `frames` being
  // there.
  EXPECT_EQ(codec::to_json_text(FramesMetadata{}), R"({"frames":[]})");
}

TEST_F(FfmpegTest, RealRunsOfDebiansFfmpeg) {
  const Ffmpeg ffmpeg = over(std::optional<std::string>("/usr/bin/ffmpeg"));
  const fs::path clip = make("clip.mp4", "-f lavfi -i testsrc=duration=1:size=160x120:rate=10 -pix_fmt yuv420p OUT");
  const fs::path gif = make("moving.gif", "-f lavfi -i testsrc=duration=1:size=32x24:rate=10 OUT");

  auto duration = block_on(rt, video::get_video_duration(ffmpeg, clip.string()));
  ASSERT_TRUE(duration) << duration.error().render();
  EXPECT_TRUE(duration->starts_with("  Duration: 00:00:01.00, ")) << *duration;

  // Debian's ffmpeg 5.1 prints no duration_time in showinfo lines: no frames,
  // as for a file that is not there.
  for (const fs::path& path : {gif, tmp.path() / "missing.gif"}) {
    // A missing input is a success with no frames here, unlike the preview calls below, where
    // ffmpeg's exit code turns into a failure.
    auto frames = block_on(rt, gif::get_frames_metadata(ffmpeg, path.string()));
    ASSERT_TRUE(frames) << frames.error().render();
    EXPECT_EQ(codec::to_json_text(*frames), R"({"frames":[]})") << path;
  }

  const fs::path frame = tmp.path() / "frame.jpg";
  auto previewed = block_on(rt, video::create_video_preview(ffmpeg, clip.string(), frame.string(), std::nullopt));
  ASSERT_TRUE(previewed) << previewed.error().render();
  // `file -b` leaves the file name out of its answer, so the ten characters compared are the start
  // of the detected type.
  EXPECT_EQ(test_support::run_command("file -b '" + frame.string() + "'").output.substr(0, 10), "JPEG image");

  // The image preview is WebP whatever its name says.
  const fs::path still = tmp.path() / "still.gif";
  auto imaged = block_on(rt, image::create_image_preview(ffmpeg, gif.string(), still.string(), std::nullopt));
  ASSERT_TRUE(imaged) << imaged.error().render();
  EXPECT_NE(test_support::run_command("file -b '" + still.string() + "'").output.find("Web/P"), std::string::npos);

  // `frame.jpg` still exists from the successful run above, so this failure cannot come from a
  // missing output file.
  auto failed = block_on(rt, video::create_video_preview(ffmpeg, (tmp.path() / "none.mp4").string(),
                                                         frame.string(), std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().render().starts_with("ffmpeg-create-video-preview-failed SimpleCommandOutput { code: 1, "))
      << failed.error().render();
}

TEST_F(FfmpegTest, TheSystemImageToolMakesPdfPreviewsOnly) {
  const fs::path pdf = tmp.path() / "page.pdf";
  // The PDF is made in two steps: ffmpeg paints one red 200x100 frame as a PNG, then img2pdf wraps
  // it in a page. `&&` skips the second step when the first fails.
  const auto made = test_support::run_command("ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=200x100 -frames:v 1 '" +
                                              (tmp.path() / "page.png").string() + "' && img2pdf -o '" + pdf.string() +
                                              "' '" + (tmp.path() / "page.png").string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(pdf)) << made.output;
  const fs::path output = tmp.path() / "file_x.jpeg";

  // The refusal depends on the requested format "gif", not on the output name, which ends in .jpeg
  // here as in the successful call below.
  auto gif = block_on(rt, macos_sips::create_image_preview(macos_sips::Sips(), pdf.string(), output.string(), "gif",
                                                           std::nullopt));
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().render(), "sips-unavailable-outside-macos");

  // Passing a path to `Sips` replaces the tool it runs; this one does not exist, so the failure is
  // about the executable and not about the PDF.
  auto missing = block_on(rt, macos_sips::create_image_preview(macos_sips::Sips((tmp.path() / "no-tool").string()),
                                                               pdf.string(), output.string(), "jpeg", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().render().starts_with("sips-executable-not-found")) << missing.error().render();

  auto made_jpeg = block_on(rt, macos_sips::create_image_preview(macos_sips::Sips(), pdf.string(), output.string(),
                                                                 "jpeg", std::nullopt));
  ASSERT_TRUE(made_jpeg) << made_jpeg.error().render();
  EXPECT_EQ(*made_jpeg, output.string());
  EXPECT_EQ(test_support::run_command("file -b '" + output.string() + "'").output.substr(0, 10), "JPEG image");
  // pdftoppm gives its JPEG files the ending .jpg, so this checks that no such file is left beside
  // the requested .jpeg name.
  EXPECT_FALSE(fs::exists(tmp.path() / "file_x.jpg"));

  // A fresh output name is used because `file_x.jpeg` already exists and could pass for a preview
  // created by this call.
  auto unreadable = block_on(rt, macos_sips::create_image_preview(macos_sips::Sips(), (tmp.path() / "none.pdf").string(),
                                                                  (tmp.path() / "file_y.jpeg").string(), "jpeg",
                                                                  std::nullopt));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().render(), "sips-preview-not-created");
}

}  // namespace
}  // namespace quenlo::service::ffmpeg
