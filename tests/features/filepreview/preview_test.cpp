// The media-preview window and the window-event listener in the headless
// shell, run in this process: the command, the window's page and native
// picture, the clean-up on close and the usage events of windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/config/config.hpp"
#include "features/analytics/client/client.hpp"
#include "features/analytics/window_events_client.hpp"
#include "features/ffmpegremote/executor.hpp"
#include "features/filepreview/commands.hpp"
#include "features/filepreview/window_manager.hpp"
#include "features/mf/bare_handler.hpp"
#include "features/windowevents/windowevents.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/test_support.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::features::filepreview {
namespace {

namespace fs = std::filesystem;
using runtime::test::block_on;
using test_support::default_timeout;
using test_support::eventually;

// Public: the close cases drive it from a helper.
class PreviewTest : public ::testing::Test {
 public:
  runtime::test::CurrentRuntime current{4};
  runtime::Runtime& rt = current.rt();
  test_support::TempDir tmp;
  // Declared before the app: its listeners and report sink write here until
  // the app is gone, as a run left going can still speak after the test.
  std::mutex mutex;
  std::vector<std::string> reports;
  std::vector<std::string> outputs;
  shell::headless::HeadlessApp app{rt, {.ipc = false}};
  std::shared_ptr<mf::Handler> handler;
  std::shared_ptr<ffmpegremote::Executor> executor;
  std::shared_ptr<analytics::test::WindowEventsClient> client = std::make_shared<analytics::test::WindowEventsClient>();

  void SetUp() override {
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1), 0);
    app.manage(std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value()));
    handler = mf::test::bare_handler(app);
    app.manage(handler);
    executor = std::make_shared<ffmpegremote::Executor>(app, service::ffmpeg::Ffmpeg(
        [](std::string) { return mf::test::executable_at("/usr/bin/ffmpeg"); },
        [] { return mf::test::acceleration(false); }));
    app.manage(executor);
    app.manage<analytics::client::Client>(client);
    app.set_report_sink([this](std::string_view id, const Error& error, const nlohmann::json*) {
      std::lock_guard lock(mutex);
      reports.push_back(std::string(id) + ": " + error.render());
    });
    app.listen(std::string(ffmpegremote::kOutputEvent), [this](const shell::Event& e) {
      std::lock_guard lock(mutex);
      outputs.push_back(e.text.str());
    });
    windowevents::install(app);
  }

  // Runs `body` on a thread of its own while the event loop runs here.
  void run(const std::function<void()>& body) {
    std::thread driver;
    app.set_setup([&](shell::App&) -> Result<void> {
      driver = std::thread([&] {
        body();
        app.exit(0);
      });
      return {};
    });
    auto code = app.run();
    if (driver.joinable()) driver.join();
    ASSERT_TRUE(code) << code.error().render();
  }

  std::string add(const std::string& id, const std::string& name, mf::MediaType type) {
    const std::string path = (tmp.path() / name).string();
    std::ofstream(path) << "input";
    mf::test::queue_file(*handler, id, path, type);
    return path;
  }

  // The command, then everything it handed to the main thread.
  Result<void> show(const std::string& id, bool trim) {
    auto answered = block_on(rt, commands::show_window(id, trim, app));
    EXPECT_TRUE(runtime::run_on_main_thread_blocking([] {}));
    return answered;
  }
  shell::WindowState preview() {
    auto window = app.get_window("media_preview");
    return window ? window->state() : shell::WindowState{};
  }
  Result<void> on_main(std::function<Result<void>()> f) { return runtime::run_on_main_thread_blocking(std::move(f)); }
  std::vector<std::string> reported() {
    std::lock_guard lock(mutex);
    return reports;
  }
};

TEST_F(PreviewTest, ShowingFilesOpensAndUpdatesThePreviewWindow) {
  const std::string image = add("file_img", "picture.png", mf::MediaType::Image);
  add("file_song", "song.mp3", mf::MediaType::Video);
  add("file_clip", "clip.mp4", mf::MediaType::Video);
  const std::string broken = add("file_gone", "gone.png", mf::MediaType::Image);
  run([&] {
    auto unknown = show("file_nobody", false);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().render().find("show-media-preview"), std::string::npos);
    EXPECT_NE(unknown.error().render().find("media-preview-file-not-found"), std::string::npos);

    ASSERT_TRUE(show("file_song", false));
    EXPECT_FALSE(app.get_window("media_preview"));

    ASSERT_TRUE(show("file_img", false));
    EXPECT_EQ(preview().url, "/media-preview?file_id=file_img&trim=false&native_preview=true");
    EXPECT_EQ(preview().size, (shell::WindowSize{800, 600}));
    EXPECT_EQ(preview().native_image, image);

    // The same again keeps the page (the mark stays); trim newly asked reloads it.
    ASSERT_TRUE(on_main([&] { return app.get_window("media_preview")->navigate(preview().url + "#kept"); }));
    ASSERT_TRUE(show("file_img", false));
    EXPECT_EQ(preview().url, "/media-preview?file_id=file_img&trim=false&native_preview=true#kept");
    ASSERT_TRUE(show("file_img", true));
    EXPECT_EQ(preview().url, "/media-preview?file_id=file_img&trim=true&native_preview=true");

    ASSERT_TRUE(show("file_clip", false));
    EXPECT_EQ(preview().url, "/media-preview?file_id=file_clip&trim=false");
    EXPECT_FALSE(preview().native_image);

    // A picture that cannot be read is left to the page.
    fs::remove(broken);
    ASSERT_TRUE(show("file_gone", false));
    EXPECT_EQ(preview().url, "/media-preview?file_id=file_gone&trim=false");
    EXPECT_FALSE(preview().native_image);
    EXPECT_TRUE(preview().focused);
  });
  const auto seen = reported();
  ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "show-media-preview: media-preview-file-not-found");
  EXPECT_TRUE(seen[1].starts_with("native-image-preview-apply: native-image-preview-load-image path=" + broken)) << seen[1];
}

// Closing the window while a run of `task` is current: whether the run is
// killed, and that the trimmer's frames are gone either way.
void close_with_run(PreviewTest& t, const std::string& task, bool killed) {
  const fs::path frames = t.tmp.path() / "cache" / "com.quenlo" / std::string(kTrimmerDirectory);
  fs::create_directories(frames);
  std::ofstream(frames / "thumbnail_001.jpg") << "frame";
  t.add("file_img", "picture.png", mf::MediaType::Image);
  t.run([&] {
    t.executor->start(task, {"-re", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-f", "null", "-"});
    ASSERT_TRUE(eventually([&] { return t.executor->current().has_value(); }, default_timeout));
    ASSERT_TRUE(t.show("file_img", false));
    ASSERT_TRUE(t.on_main([&] { return t.app.get_window("media_preview")->close(); }));
    ASSERT_TRUE(eventually([&] { return !fs::exists(frames); }, default_timeout));
    if (killed) {
      EXPECT_TRUE(eventually(
          [&] {
            std::lock_guard lock(t.mutex);
            return !t.outputs.empty() && t.outputs.back().find(R"("killed":true)") != std::string::npos;
          },
          default_timeout));
      EXPECT_FALSE(t.executor->current());
    } else {
      const auto current = t.executor->current();
      ASSERT_TRUE(current);
      EXPECT_EQ(current->task_id, task);
      block_on(t.rt, t.executor->kill());
    }
  });
}

TEST_F(PreviewTest, ClosingStopsATrimmerRunAndDeletesItsFrames) { close_with_run(*this, "thumbnails-a", true); }
TEST_F(PreviewTest, ClosingLeavesAnyOtherRunGoing) { close_with_run(*this, "other-a", false); }

TEST_F(PreviewTest, FocusAndCloseOfWindowsAreUsageEvents) {
  run([&] {
    ASSERT_TRUE(on_main([&]() -> Result<void> {
      TRY(app.create_window({.label = "main", .focused = false}));
      TRY(app.create_window({.label = "settings", .focused = false}));
      TRY(app.get_window("main")->set_focus());
      TRY(app.get_window("settings")->set_focus());
      return app.get_window("settings")->close();
    }));
    EXPECT_TRUE(eventually([&] { return client->seen().size() == 4; }, default_timeout));
  });
  // Each event is captured by a task of its own: their order is not kept.
  auto seen = client->seen();
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(main "focus_gained")", R"(main "focus_lost")",
                                            R"(settings "destroyed")", R"(settings "focus_gained")"}));
}

}  // namespace
}  // namespace quenlo::features::filepreview
