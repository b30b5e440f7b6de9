// Thumbnails of queued files made by a fake ffmpeg that records its
// arguments and how many of its runs were going at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "features/ext/engine/state.hpp"
#include "features/mediathumbs/provider.hpp"
#include "features/mf/bare_handler.hpp"
#include "runtime/test_support.hpp"
#include "service/ffmpeg/ffmpeg.hpp"
#include "service/macos_sips/macos_sips.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::mediathumbs {
namespace {

namespace fs = std::filesystem;
using runtime::test::block_on;
using test_support::default_timeout;
using test_support::eventually;

// The whole file as text, or an empty string when it cannot be opened. The wait for the process
// group id relies on that, since it reads the file before it exists.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The line end after the last line adds no empty entry, so the size is the number of lines the
// fake tool has written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// SetUp writes a shell script that stands in for ffmpeg, and start() builds the provider around it
// and registers it with the handler. From then on add() queues a file and asks for its thumbnail,
// the provider runs the script, and the path it stores shows up in the handler together with a
// notification. The script's own files tell how it was run.
class ThumbnailsTest : public ::testing::Test {
 protected:
  runtime::test::CurrentRuntime current{4};
  runtime::Runtime& rt = current.rt();
  test_support::TempDir tmp;
  fs::path log = tmp.path() / "runs.log";
  // Holds one directory per live run, named by its process id; the script makes it on starting and
  // removes it at the end.
  fs::path running = tmp.path() / "running";
  // One line per run: how many runs were live just after it started, itself included.
  fs::path counts = tmp.path() / "counts";
  fs::path fake = tmp.path() / "ffmpeg";
  test_support::TestApp app;
  std::shared_ptr<mf::Handler> handler;
  std::optional<runtime::UnboundedReceiver<ext::engine::JobEvent>> notifications;
  std::optional<Provider> provider;

  void SetUp() override {
    // The previews go below the cache folder, so this keeps them inside the test's own directory.
    // previews() builds on the same path.
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1), 0);
    fs::create_directories(running);
    // A run of an input named "slow…" keeps a child in its process group and never ends.
    std::ofstream(fake) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$*\" >> '" << log.string() << "'\n"
                           "mkdir '" << running.string() << "'/$$\n"
                           "ls '" << running.string() << "' | wc -l >> '" << counts.string() << "'\n"
                           "case \"$*\" in *slow*) echo $$ > '" << (tmp.path() / "pgid").string() << "'; sleep 1000 & wait;; esac\n"
                           "sleep 0.01\n"
                           "for last; do :; done; printf picture > \"$last\"\n"
                           "rmdir '" << running.string() << "'/$$\n";
    // The stream above was a temporary and closed at the end of its statement, so the script is
    // complete before it can be run.
    fs::permissions(fake, fs::perms::owner_all);
    handler = mf::test::bare_handler(app);
    notifications.emplace(handler->engine()->take_notifications().value());
  }
  void TearDown() override { app.wind_down(); }

  void start(Options options = {}, bool hardware = false) {
    service::ffmpeg::Ffmpeg ffmpeg([path = fake.string()](std::string) { return mf::test::executable_at(path); },
                                   [hardware] { return mf::test::acceleration(hardware); });
    provider = Provider::create(handler, ffmpeg, service::macos_sips::Sips(), std::move(options));
    // An ASSERT leaves just this function, not the test. After a failed init no requester is set,
    // and the waits in the test then run into their limits.
    ASSERT_TRUE(block_on(rt, provider->init()));
    // The requester holds a copy, so it does not refer back to the optional member of the fixture.
    const Provider copy = *provider;
    handler->set_thumbnail_requester([copy](const mf::MediaFile& file) {
      copy.request({.file_id = file.id, .input_path = file.input_path, .media_type = file.media_type});
    });
  }

  // Queues a file and asks for its thumbnail, as adding files does.
  std::string add(const std::string& name, mf::MediaType type) {
    // The id takes the name up to its first dot: "image7.png" becomes "file_image7". Names in one
    // test therefore have to differ before the dot.
    const std::string id = "file_" + name.substr(0, name.find('.'));
    const std::string path = (tmp.path() / name).string();
    std::ofstream(path) << "input";
    mf::test::queue_file(*handler, id, path, type);
    handler->request_thumbnail(id);
    return id;
  }

  std::optional<std::string> thumbnail(const std::string& id) const {
    const auto file = handler->get_file(id);
    return file ? file->thumbnail_path : std::nullopt;
  }
  bool has_thumbnail(const std::string& id) const { return thumbnail(id).has_value(); }
  fs::path previews() const { return tmp.path() / "cache" / "com.quenlo" / "previews-media"; }
  ext::engine::JobEvent next_notification() {
    auto event = block_on(rt, notifications->recv());
    EXPECT_TRUE(event);
    return event.value_or(ext::engine::JobEvent{});
  }
};

TEST_F(ThumbnailsTest, AVideoFrameWithAccelerationOnLeadsWithItsArguments) {
  start({}, true);
  const std::string id = add("clip.mp4", mf::MediaType::Video);
  ASSERT_TRUE(eventually([&] { return has_thumbnail(id); }, default_timeout));
  const std::string output = (previews() / (id + ".jpg")).string();
  EXPECT_EQ(thumbnail(id), output);
  // The order matters to ffmpeg: -hwaccel is an input option and applies to the -i that follows
  // it. The script joins its arguments with spaces, so the line shows the whole command.
  EXPECT_EQ(read(log), "-y -hide_banner -nostdin -hwaccel auto -i " + (tmp.path() / "clip.mp4").string() +
                           " -vf thumbnail -frames:v 1 " + output + "\n");
  // The state goes out again once the path is stored.
  EXPECT_EQ(next_notification(), (ext::engine::JobEvent{id, ext::engine::JobEvent::Kind::Changed}));
}

TEST_F(ThumbnailsTest, ManyImagesNeverRunMoreToolsThanProcessorsAndAllGetThumbnails) {
  start();
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(add("image" + std::to_string(i) + ".png", mf::MediaType::Image));
  ASSERT_TRUE(eventually([&] { return std::ranges::all_of(ids, [&](const auto& id) { return has_thumbnail(id); }); },
                         std::chrono::minutes(2)));
  for (const auto& id : ids) EXPECT_EQ(thumbnail(id), (previews() / (id + ".gif")).string());
  const auto seen = lines_of(read(counts));
  // Each run adds one line, so 200 lines mean one run per file, with none repeated.
  ASSERT_EQ(seen.size(), 200u);
  std::size_t most = 0;
  for (const auto& n : seen) most = std::max<std::size_t>(most, std::stoul(n));
  // hardware_concurrency may answer 0 when the number is unknown; the limit is then one.
  EXPECT_LE(most, std::max(1u, std::thread::hardware_concurrency()));
  // The image preview is WebP, named ".gif" all the same.
  EXPECT_NE(lines_of(read(log)).front().find(" -f webp " + previews().string() + "/file_image"), std::string::npos);
  EXPECT_EQ(provider->pending(), 0u);
}

TEST_F(ThumbnailsTest, AnOverdueToolIsKilledWithItsGroupAndFreesItsSlot) {
  start({.time_limit = std::chrono::milliseconds(300), .slots = 1});
  const std::string slow = add("slow.mp4", mf::MediaType::Video);
  const fs::path pgid_file = tmp.path() / "pgid";
  // Waits for text and not for the file, because the shell creates the file before echo has
  // written into it.
  ASSERT_TRUE(eventually([&] { return !read(pgid_file).empty(); }, default_timeout));
  const std::string pgid = lines_of(read(pgid_file)).front();
  // Neither the tool nor its child is left.
  EXPECT_TRUE(eventually([&] { return test_support::run_command("pgrep -g " + pgid).output.empty(); },
                         default_timeout));
  // The one slot is free again: the next file's tool starts. The overdue
  // file keeps no thumbnail.
  add("next.mp4", mf::MediaType::Video);
  EXPECT_TRUE(eventually([&] { return lines_of(read(log)).size() == 2; }, default_timeout));
  EXPECT_FALSE(has_thumbnail(slow));
}

TEST_F(ThumbnailsTest, AnAudioFileGetsThePlaceholderWithoutATool) {
  const fs::path resources = tmp.path() / "share";
  fs::create_directories(resources / "resources" / "images");
  std::ofstream(resources / "resources" / "images" / "thumbnail-audio.png") << "png";
  start({.resource_directory = resources.string()});
  // Queued as a video like the clips above, and with the same content, yet no frame is taken: the
  // name's extension is what makes it audio.
  const std::string id = add("song.mp3", mf::MediaType::Video);
  EXPECT_EQ(next_notification().job_id, id);
  // The stored path has its links resolved, and the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(thumbnail(id), (fs::canonical(resources) / "resources/images/thumbnail-audio.png").string());
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(ThumbnailsTest, AFileRemovedMeanwhileKeepsNothingAndTellsNobody) {
  start({.slots = 1});
  // The request of a file that left the list before its picture was stored.
  const std::string gone = "file_gone";
  std::ofstream(tmp.path() / "gone.mp4") << "input";
  provider->request({.file_id = gone, .input_path = (tmp.path() / "gone.mp4").string(),
                     .media_type = mf::MediaType::Video});
  ASSERT_TRUE(eventually([&] { return fs::exists(previews() / (gone + ".jpg")); }, default_timeout));
  // The one slot runs the next request once the first is done.
  const std::string kept = add("kept.mp4", mf::MediaType::Video);
  // With one slot this run begins after the first request is finished, so the first request has
  // had its chance to notify. That the next event belongs to the kept file shows it sent none.
  ASSERT_TRUE(eventually([&] { return has_thumbnail(kept); }, default_timeout));
  EXPECT_EQ(next_notification().job_id, kept);
  EXPECT_FALSE(handler->get_file(gone));
  EXPECT_FALSE(handler->set_thumbnail_path(gone, "/x.jpg"));
  EXPECT_FALSE(handler->get_file(gone));
}

}  // namespace
}  // namespace quenlo::features::mediathumbs
