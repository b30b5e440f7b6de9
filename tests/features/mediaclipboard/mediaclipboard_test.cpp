// The clipboard's content as files for the queue: what one read gives for
// each form the clipboard may hold, the paste command, the text copy and the
// settings of outputs copied back.
#include "features/mediaclipboard/mediaclipboard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "features/clipboard/clipboard.hpp"
#include "features/frontend_events/events.hpp"
#include "features/mediaclipboard/monitor.hpp"
#include "features/mediaclipboard/outputs.hpp"
#include "features/mediaclipboard/pasteboard_read.hpp"
#include "features/mf/processing_support.hpp"
#include "shell/pasteboard.hpp"
#include "runtime/test_support.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::features::mediaclipboard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::PasteboardData;

// A fixed time in milliseconds, handed to the read so that file names can be foretold, as in
// pasted-1700000000123-0.png.
constexpr std::int64_t kNow = 1700000000123;
// The PNG signature and a few letters, not a whole image; the tests compare bytes and names. The
// hex escape ends before the P, which is no hex digit.
const std::string kPng = "\x89PNG\r\n\x1a\n-png";
const std::string kTiff = "II*-tiff";

// A file that cannot be opened gives an empty string, so a comparison with non-empty bytes also
// proves that the file exists.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ReadCase {
  // Becomes the end of the test's name, where GoogleTest takes letters, digits and underscores,
  // hence the names without spaces.
  std::string name;
  // The forms in the order they are offered. The order counts: with TIFF before PNG, the TIFF is
  // the one written.
  std::vector<PasteboardData> clipboard;
  // File names in the pasted directory, or paths of the input folder ("@a.mp4").
  std::vector<std::string> expected;
};

// Reads on a runtime of their own, into a directory of their own.
class Reads {
 protected:
  // The runtime is the current one for as long as the fixture lives. The destructor's body runs
  // before the members go, so the pointer is cleared while rt still exists.
  Reads() { runtime::Runtime::set_current(&rt); }
  ~Reads() { runtime::Runtime::set_current(nullptr); }
  // Blocks until the read is done and passes kNow each time, so two calls look like two reads in
  // the same millisecond.
  Result<std::vector<std::string>> read(const std::shared_ptr<shell::Pasteboard>& pasteboard, const std::string& dir) {
    return runtime::test::block_on(rt, read_pasteboard(pasteboard, dir, kNow));
  }
  runtime::Runtime rt{2};
  test_support::TempDir dir;
};

// TEST_P needs a parameterised base and TEST_F a plain one, so the shared part sits in Reads and
// two fixtures take it over.
class ReadPasteboard : public Reads, public ::testing::TestWithParam<ReadCase> {};
class ReadPasteboardTwice : public Reads, public ::testing::Test {};

TEST_P(ReadPasteboard, GivesThePathsOfEachForm) {
  const ReadCase& c = GetParam();
  auto pasteboard = std::make_shared<shell::MemoryPasteboard>();
  pasteboard->set(c.clipboard);
  auto paths = read(pasteboard, dir.path().string());
  ASSERT_TRUE(paths) << paths.error().render();
  std::vector<std::string> names;
  // Paths directly in the temporary directory are cut to their file name and others stay whole.
  // The table can so state both kinds without knowing where the directory is.
  for (const auto& path : *paths)
    names.push_back(fs::path(path).parent_path() == dir.path() ? fs::path(path).filename().string() : path);
  EXPECT_EQ(names, c.expected);
}

// In the URI list "%20" becomes a space, the comment and the http address are passed over, and the
// list's own order stays: b c.mp4 before a.mp4. The GNOME form beside it adds nothing. Alone, that
// form gives its paths without the first line, be it copy or cut. Files and an image together give
// the files first and then the written image. Text, or an empty clipboard, is a success without
// paths.
INSTANTIATE_TEST_SUITE_P(
    Clipboard, ReadPasteboard,
    ::testing::Values(
        ReadCase{"Png", {{"TARGETS", ""}, {"image/png", kPng}}, {"pasted-1700000000123-0.png"}},
        ReadCase{"TiffOfferedBeforePng", {{"image/tiff", kTiff}, {"image/png", kPng}}, {"pasted-1700000000123-0.tiff"}},
        ReadCase{"TwoFilesAsAUriList",
                 {{"text/uri-list", "file:///in/b%20c.mp4\r\n# a comment\r\nhttp://x/y.png\r\nfile:///in/a.mp4\r\n"},
                  {"x-special/gnome-copied-files", "copy\nfile:///other.mp4"}},
                 {"/in/b c.mp4", "/in/a.mp4"}},
        ReadCase{"GnomeCopiedFilesAfterTheirOperation",
                 {{"x-special/gnome-copied-files", "cut\nfile:///in/a.mp4\nfile:///in/b.mp4"}},
                 {"/in/a.mp4", "/in/b.mp4"}},
        ReadCase{"FilesAndImageData",
                 {{"text/uri-list", "file:///in/a.png"}, {"image/png", kPng}},
                 {"/in/a.png", "pasted-1700000000123-0.png"}},
        ReadCase{"TextOnly", {{"UTF8_STRING", "hello"}, {"text/plain", "hello"}}, {}},
        ReadCase{"Empty", {}, {}}),
    [](const auto& info) { return info.param.name; });

// The second read finds its name taken and puts -2 before the extension. The contents are compared
// as well, because a right name alone would not show that the first file kept its bytes.
TEST_F(ReadPasteboardTwice, TwoReadsInOneMillisecondKeepBothFiles) {
  auto pasteboard = std::make_shared<shell::MemoryPasteboard>();
  pasteboard->set({{"image/png", kPng}});
  auto first = read(pasteboard, dir.path().string());
  pasteboard->set({{"image/png", "second"}});
  auto second = read(pasteboard, dir.path().string());
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 1U);
  ASSERT_EQ(second->size(), 1U);
  EXPECT_EQ(fs::path(first->front()).filename(), "pasted-1700000000123-0.png");
  EXPECT_EQ(fs::path(second->front()).filename(), "pasted-1700000000123-0-2.png");
  EXPECT_EQ(contents(first->front()), kPng);
  EXPECT_EQ(contents(second->front()), "second");
}

// The read does not create its directory; the image cannot be written there, and the whole read
// fails instead of giving an empty list.
TEST_F(ReadPasteboardTwice, AMissingDirectoryFailsTheRead) {
  auto pasteboard = std::make_shared<shell::MemoryPasteboard>();
  pasteboard->set({{"image/png", kPng}});
  auto paths = read(pasteboard, (dir.path() / "missing").string());
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().chain().front(), "cmd-v-pasteboard-extract-paths-data");
}

// The commands through the table, over a queue of real stores.
class MediaClipboard : public mf::test::ProcessingFixture {
 protected:
  // The order matters: the cache directory is moved into the temporary one before the handlers are
  // made, and the pasteboard is managed before Handler::create, which gets nothing but app_ to
  // find it in.
  void SetUp() override {
    ProcessingFixture::SetUp();
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    put_extension("image-ext", mf::MediaType::Image);
    // Managed under the interface type; the field keeps the in-memory type, whose contents and
    // change count the tests read.
    app_.manage(std::shared_ptr<shell::Pasteboard>(pasteboard));
    clipboard = clipboard::Handler::create(app_).value();
    app_.manage(clipboard);
    app_.manage(std::make_shared<Handler>(
        app_, Handler::Parts{.clipboard = clipboard, .media = handler, .user_settings = user_settings}));
  }
  // Runs after tests that never switched the monitor on too, so switching it off has to succeed
  // when it is not running. It comes before the cache variable is unset, so that no monitor still
  // runs by then.
  void TearDown() override {
    ASSERT_TRUE(set_monitor_enabled(media(), false));
    ::unsetenv("XDG_CACHE_HOME");
  }

  std::shared_ptr<Handler> media() const { return app_.state().get<Handler>(); }
  // A file of the input folder on the clipboard, as a file manager copies it.
  std::string copy_file(const std::string& name) {
    const std::string path = (fs::path(in_dir) / name).string();
    // The file is written before its path goes on the clipboard, since a running monitor could
    // otherwise see a path with no file behind it.
    std::ofstream(path) << "data";
    pasteboard->set({{"x-special/gnome-copied-files", "copy\nfile://" + path}});
    return path;
  }
  // Where the monitor starts: the clipboard's present content is seen.
  void seen_now() {
    // The monitor's task may work on this state at the same time, so tests touch it under its
    // mutex.
    std::lock_guard lock(media()->monitor()->mutex);
    media()->monitor()->state.last_change_count = pasteboard->change_count();
  }
  // One pass of the monitor, run to its end on demand. Tests of single rules use this and so need
  // no waiting for the running monitor.
  Result<void> tick() { return block_on(monitor_tick(media())); }
  // Copies from a snapshot, so the list does not follow later changes of the queue.
  std::vector<mf::MediaFile> queued() const {
    std::vector<mf::MediaFile> files;
    for (auto& [id, file] : handler->snapshot_files()) files.push_back(file);
    return files;
  }

  std::shared_ptr<shell::MemoryPasteboard> pasteboard = std::make_shared<shell::MemoryPasteboard>();
  std::shared_ptr<clipboard::Handler> clipboard;
};

// The copy comes before seen_now, so the tick finds the change count it already knows. The next
// test has the two the other way round.
TEST_F(MediaClipboard, TheContentPresentAtStartIsNotTaken) {
  copy_file("a.png");
  seen_now();
  ASSERT_TRUE(tick());
  EXPECT_TRUE(queued().empty());
}

TEST_F(MediaClipboard, ANewCopyIsQueuedFromTheMonitorAndStarts) {
  seen_now();
  const std::string path = copy_file("a.png");
  ASSERT_TRUE(tick());
  const auto files = queued();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].input_path, path);
  EXPECT_TRUE(std::holds_alternative<mf::source::ClipboardMonitor>(files[0].file_source));
  // Starting is waited for, as the tick may return before the file has started.
  EXPECT_TRUE(started->wait_for(1));
  // The same content again is no change.
  ASSERT_TRUE(tick());
  EXPECT_EQ(queued().size(), 1U);
}

TEST_F(MediaClipboard, AMediaTypeOutsideTheSettingIsNotQueued) {
  // The setting lists video alone, and the copied PNG counts as an image, so a changed clipboard
  // still queues nothing.
  set_setting("clipboard_auto_compression_media_types", json{"video"});
  seen_now();
  copy_file("a.png");
  ASSERT_TRUE(tick());
  EXPECT_TRUE(queued().empty());
}

// The ignored path is stored in canonical form while the clipboard names the same file through a
// symbolic link. They match only if the clipboard's path is resolved before it is looked up.
TEST_F(MediaClipboard, OurOwnOutputsComeBackUntakenAlsoThroughALink) {
  const std::string path = copy_file("own.png");
  fs::create_directory_symlink(in_dir, dir.path() / "linked");
  {
    // The inner block gives the mutex back before the tick, which works on the same state.
    std::lock_guard lock(media()->monitor()->mutex);
    media()->monitor()->state.ignore_next_paths.insert(fs::canonical(path));
  }
  pasteboard->set({{"text/uri-list", "file://" + (dir.path() / "linked" / "own.png").string()}});
  ASSERT_TRUE(tick());
  EXPECT_TRUE(queued().empty());
  std::lock_guard lock(media()->monitor()->mutex);
  // A match uses the entry up, so the path is ignored for one copy and not for good.
  EXPECT_TRUE(media()->monitor()->state.ignore_next_paths.empty());
}

// Runs the real monitor, not single ticks. before.png was there when the setting went on and must
// not be queued; after.png is copied as soon as the command has answered, so the clipboard's state
// must be noted by then.
TEST_F(MediaClipboard, TheSettingRunsTheMonitor) {
  copy_file("before.png");
  EXPECT_EQ(call("feature_usersettings_get_clipboard_auto_compression_enabled", json::object()).text, "false");
  EXPECT_EQ(call("feature_usersettings_set_clipboard_auto_compression_enabled", json{{"enabled", true}}).text, "true");
  EXPECT_EQ(call("feature_usersettings_get_clipboard_auto_compression_enabled", json::object()).text, "true");
  const std::string path = copy_file("after.png");
  // The running monitor looks at the clipboard in its own time, so the test polls up to a limit.
  ASSERT_TRUE(test_support::eventually([&] { return queued().size() == 1; }, analytics::test::kHangGuard));
  EXPECT_EQ(queued()[0].input_path, path);
  EXPECT_EQ(call("feature_usersettings_set_clipboard_auto_compression_enabled", json{{"enabled", false}}).text, "false");
  std::lock_guard lock(media()->monitor()->mutex);
  // Switching off clears both the task and the known change count, so no old count is left for a
  // later start.
  EXPECT_FALSE(media()->monitor()->state.monitor_task);
  EXPECT_FALSE(media()->monitor()->state.last_change_count);
}

// The command answers null without the outcome of the paste, so the test waits for the queue.
// Unlike a copy found by the monitor, a pasted file is added and not started.
TEST_F(MediaClipboard, PasteAnswersNullAndAddsTheImageWithoutStarting) {
  pasteboard->set({{"image/png", kPng}});
  const auto answer = call("feature_mediaclipboard_handle_paste", json::object());
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  ASSERT_TRUE(test_support::eventually([&] { return handler->snapshot_files().size() == 1; },
                                       analytics::test::kHangGuard));
  const auto file = handler->snapshot_files().begin()->second;
  EXPECT_TRUE(std::holds_alternative<mf::source::AppMenu>(file.file_source));
  const fs::path path = file.input_path;
  // The directory is below the cache home that SetUp set, so a paste writes nothing into the
  // user's own cache.
  EXPECT_EQ(path.parent_path(), dir.path() / "cache" / "com.quenlo" / "macos-temporary-items-pasted");
  EXPECT_TRUE(path.filename().string().starts_with("pasted-")) << path;
  EXPECT_TRUE(started->list().empty());
}

TEST_F(MediaClipboard, APasteThatCannotWriteAnswersNullAndShowsTheError) {
  // The listener holds the list and the mutex by shared pointers, so they stay valid even if it is
  // called after this test's body has ended.
  auto errors = std::make_shared<std::vector<json>>();
  auto mutex = std::make_shared<std::mutex>();
  app_.listen(std::string(frontend_events::kCoreErrorsEvent), [errors, mutex](const shell::Event& e) {
    std::lock_guard lock(*mutex);
    errors->push_back(e.payload);
  });
  // A plain file stands where the cache directory should be, so creating a directory below it
  // fails.
  std::ofstream(dir.path() / "cache") << "a file, not a directory";
  pasteboard->set({{"image/png", kPng}});
  const auto answer = call("feature_mediaclipboard_handle_paste", json::object());
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  ASSERT_TRUE(test_support::eventually(
      [&] {
        // Waiting events are delivered before the mutex is taken. The listener locks the same
        // mutex, so flushing while holding it could block for good.
        app_.flush_listeners();
        std::lock_guard lock(*mutex);
        return !errors->empty();
      },
      analytics::test::kHangGuard));
  std::lock_guard lock(*mutex);
  EXPECT_NE(errors->front().dump().find("macos-app-paste-files-error"), std::string::npos) << errors->front();
  // The double backslash looks for a backslash and an n: dump() escapes the line break between the
  // two messages of the error chain.
  EXPECT_NE(errors->front().dump().find("cmd-v-extract-paths\\npasteboard-combined-create-tmp-directory-screenshots-error"),
            std::string::npos)
      << errors->front();
  EXPECT_TRUE(handler->snapshot_files().empty());
}

// Both forms must hold the same bytes. The empty text comes second to show that it is written too
// and replaces the text before it.
TEST_F(MediaClipboard, WriteTextOffersUtf8Text) {
  for (const std::string text : {"héllo", ""}) {
    const auto answer = call("feature_clipboard_write_text", json{{"text", text}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(pasteboard->contents(), (std::vector<PasteboardData>{{"text/plain;charset=utf-8", text},
                                                                    {"UTF8_STRING", text}}));
  }
  // One byte over the limit. The limit counts bytes, so a letter such as é, two bytes in UTF-8,
  // uses two of them.
  const auto refused = call("feature_clipboard_write_text", json{{"text", std::string(clipboard::Handler::kMaxTextBytes + 1, 'x')}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error().find("clipboard-text-too-large"), std::string::npos) << refused.text;
}

// The file is named through a link and beside a path that does not exist. The link is resolved,
// the missing file is left out, and the write still succeeds.
TEST_F(MediaClipboard, AFileListIsOfferedByCanonicalPathsInEachForm) {
  const std::string a = copy_file("a b.png");
  fs::create_directory_symlink(in_dir, dir.path() / "linked");
  const std::string canonical = fs::canonical(a).string();
  const auto written = block_on(clipboard->set_file_list({(dir.path() / "linked" / "a b.png").string(), "/missing.png"}));
  ASSERT_TRUE(written) << written.error().render();
  const std::string uri = clipboard::file_uri(canonical);
  EXPECT_TRUE(uri.ends_with("/a%20b.png")) << uri;
  // The three forms differ in detail: the URI list ends its line with CR LF, the GNOME form begins
  // with the operation and has no final line break, and the plain text is the path with its space
  // unescaped.
  EXPECT_EQ(pasteboard->contents(), (std::vector<PasteboardData>{{"text/uri-list", uri + "\r\n"},
                                                                  {"x-special/gnome-copied-files", "copy\n" + uri},
                                                                  {"text/plain", canonical}}));
  // What we wrote reads back as the same file.
  EXPECT_EQ(paths_of_uri_list(uri + "\r\n"), std::vector<std::string>{canonical});

  // With no existing file left the call fails; it does not offer an empty list.
  const auto none = block_on(clipboard->set_file_list({"/missing.png"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain().front(), "clipboard-handler-set-file-list");
}

// Puts finished jobs into the queue and feeds the combined state by hand, so the tests decide when
// a batch ends and how often that is seen.
class Outputs : public MediaClipboard {
 protected:
  // Writes a real output file, because the offered paths are canonical and that needs a file on
  // disk. The source given here decides which of the two settings applies to the output.
  std::string completed(const std::string& id, mf::MediaFileSource source) {
    const std::string output = (fs::path(out_dir) / (id + "-out.png")).string();
    fs::create_directories(out_dir);
    std::ofstream(output) << "out";
    ext::engine::JobSharedValues values{.input_file_path = "/in/" + id, .output_files = {{{output, 3}}}};
    add(id, std::move(source),
        mf::test::Job{mf::test::Job::Completed{id, "/in/" + id, ext::engine::JobStage{"completed", 0, 1, "x"}, values, 10}});
    return output;
  }
  // False feeds a processing state and true a completed one with its shared values in full. The
  // tests feed false first, as a batch would.
  Result<void> observe(bool done) {
    mf::MediaFilesProcessingStatus state;
    state.value = mf::processing_status::Processing{};
    if (done) {
      mf::processing_status::Completed completed;
      completed.allSharedValues = true;
      state.value = completed;
    }
    return block_on(on_combined_state(media(), state));
  }
};

// The completed state is seen twice but the change count rises by one, so the second sight writes
// nothing.
TEST_F(Outputs, ABatchFromTheMonitorPutsItsOutputsOnTheClipboardOnce) {
  set_setting("clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled", true);
  const std::string output = completed("c1", mf::source::ClipboardMonitor{});
  const auto before = pasteboard->change_count();
  ASSERT_TRUE(observe(false));
  ASSERT_TRUE(observe(true));
  ASSERT_TRUE(observe(true));
  EXPECT_EQ(pasteboard->change_count(), before + 1);
  const auto offered = pasteboard->contents();
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered[0], (PasteboardData{"text/uri-list", clipboard::file_uri(fs::canonical(output).string()) + "\r\n"}));
  std::lock_guard lock(media()->monitor()->mutex);
  // The written path is also marked as ignored; without that the monitor would take the output for
  // a new copy and queue it again.
  EXPECT_EQ(media()->monitor()->state.ignore_next_paths, std::set<fs::path>{fs::canonical(output)});
}

// Each setting covers its own source. Two writes would leave just the later list on the clipboard,
// so both outputs must go out together. In the list d1 comes before m1, although m1 was added
// first.
TEST_F(Outputs, WithBothSettingsOnAMixedBatchPutsEveryOutputOnTheClipboardInOneWrite) {
  set_setting("clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled", true);
  set_setting("output_files_to_clipboard_on_complete_enabled", true);
  const std::string from_monitor = completed("m1", mf::source::ClipboardMonitor{});
  const std::string from_drop = completed("d1", mf::source::MainWindow{});
  const auto before = pasteboard->change_count();
  ASSERT_TRUE(observe(false));
  ASSERT_TRUE(observe(true));
  EXPECT_EQ(pasteboard->change_count(), before + 1);
  const auto offered = pasteboard->contents();
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(paths_of_uri_list(offered[0].bytes),
            (std::vector<std::string>{fs::canonical(from_drop).string(), fs::canonical(from_monitor).string()}));
}

TEST_F(Outputs, OutputsGoneFromTheDiskWriteNothingAndLeaveNothingIgnored) {
  set_setting("clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled", true);
  // The job still names its output, but the file is deleted before the batch ends.
  fs::remove(completed("g1", mf::source::ClipboardMonitor{}));
  const auto before = pasteboard->change_count();
  ASSERT_TRUE(observe(false));
  const auto written = observe(true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain().front(), "media-clipboard-set-file-list");
  EXPECT_EQ(pasteboard->change_count(), before);
  std::lock_guard lock(media()->monitor()->mutex);
  // An entry left behind after a failed write would make the monitor pass over a later, real copy
  // of that path.
  EXPECT_TRUE(media()->monitor()->state.ignore_next_paths.empty());
}

// The output comes from the main window, which the monitor's setting does not cover; the other
// setting is off here.
TEST_F(Outputs, ABatchFromADropWritesNothingWithOnlyTheMonitorSettingOn) {
  set_setting("clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled", true);
  completed("d1", mf::source::MainWindow{});
  const auto before = pasteboard->change_count();
  ASSERT_TRUE(observe(false));
  ASSERT_TRUE(observe(true));
  EXPECT_EQ(pasteboard->change_count(), before);
}

// Both switches are off until set, and the set command answers with the new value. The last check
// shows that the text "yes" is refused and not read as true.
TEST_F(MediaClipboard, OutputSettingsAreStoredAndReadBack) {
  for (const std::string key : {"enabled", "clipboard_source_output_files_to_clipboard_on_complete_enabled"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(call("feature_mediaclipboard_get_" + key, json::object()).text, "false");
    EXPECT_EQ(call("feature_mediaclipboard_set_" + key, json{{"enabled", true}}).text, "true");
    EXPECT_EQ(call("feature_mediaclipboard_get_" + key, json::object()).text, "true");
  }
  EXPECT_FALSE(call("feature_mediaclipboard_set_enabled", json{{"enabled", "yes"}}).ok);
}

}  // namespace
}  // namespace quenlo::features::mediaclipboard
