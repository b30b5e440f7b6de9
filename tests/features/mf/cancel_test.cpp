// Cancelling and clearing: what stops, what leaves the list, what may start
// again, and what is deleted with a removed file.
#include "features/mf/cancel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "corvane/path.hpp"
#include "features/mf/processing_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::mf::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Drives the cancelling of all files or of one, and the clearing of an idle list, then checks what
// is left in the handler: listed files, jobs, marks and notices. The handler tests fill the list
// through the processing fixture, act on it, and read the handler or the record of started jobs.
// The later tests look at files on disk, with the cache directory moved into the test's own
// directory. A deletion runs apart from the command's answer, so those tests poll the file system,
// and they show that a file stays by waiting for another one to go.
class Cancel : public ProcessingFixture {
 public:
  void SetUp() override {
    ProcessingFixture::SetUp();
    put_extension("ext_video", MediaType::Video);
  }

  // Sorted, so the expected lists can be written in id order whatever order the snapshot yields.
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    const auto files = handler->snapshot_files();
    for (const auto& entry : files) ids.push_back(entry.first);
    std::ranges::sort(ids);
    return ids;
  }
  bool cancelled(const std::string& id) { return handler->marked(id, Handler::Mark::Cancelled); }
  bool suppressed(const std::string& id) { return handler->marked(id, Handler::Mark::RestartSuppressed); }
  // A completed job whose output file exists.
  Job completed_with_output(const std::string& id, const std::string& output) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // job names it. A stream creates no directories: the parent must exist before the call.
    std::ofstream(output) << "out";
    engine::JobSharedValues shared{"/in/" + id, std::vector<engine::OutputFileInfo>{{output, 3}}};
    return Job{Job::Completed{id, "/in/" + id, engine::JobStage{"completed", 0, 1, "x"}, shared, 10}};
  }
};

// ---------------------------------------------------------------- cancel all

TEST_F(Cancel, AllOnAnEmptyListClearsTheSetsAndTimes) {
  // file_x is never added to the list, so its marks and times stand alone. Cancelling has to clear
  // them even though there is no file to walk over.
  handler->mark("file_x", Handler::Mark::Cancelled);
  handler->mark("file_x", Handler::Mark::RestartSuppressed);
  handler->engine()->durations.mark_triggered();
  handler->engine()->durations.mark_finished("file_x");
  auto answer = call("feature_mf_cancel_all_files", json{{"force", false}});
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_FALSE(cancelled("file_x"));
  EXPECT_FALSE(suppressed("file_x"));
  EXPECT_FALSE(handler->engine()->durations.trigger_time());
  EXPECT_FALSE(handler->engine()->durations.finished_at("file_x"));
}

// `listed` holds the ids still present afterwards, in sorted order, and `suppressed` is the
// restart mark expected on file_a.
struct CancelAllCase {
  std::string name;
  bool force;
  std::vector<std::string> listed;
  bool suppressed;
};

class CancelAll : public Cancel, public ::testing::WithParamInterface<CancelAllCase> {};

TEST_P(CancelAll, StopsEveryJobAndKeepsTheFilesOnlyWhenNotForcedWhileBusy) {
  const CancelAllCase& c = GetParam();
  // Four slots for three files: if nothing starts after the cancel, a lack of free slots cannot be
  // the reason.
  set_concurrency(MediaType::Video, 4);
  add("file_a", source::MainWindow{}, running("file_a"));
  add("file_b", source::MainWindow{}, running("file_b"));
  add("file_c", source::MainWindow{}, queued("file_c"));
  auto answer = call("feature_mf_cancel_all_files", json{{"force", c.force}});
  ASSERT_TRUE(answer.ok) << answer.text;

  EXPECT_TRUE(handler->engine()->jobs.get_raw().empty());
  EXPECT_EQ(listed(), c.listed);
  EXPECT_EQ(suppressed("file_a"), c.suppressed);
  // A pass that no trigger started leaves the kept files alone.
  ASSERT_TRUE(pass(false));
  // This tells something only in the case without force, where three files without jobs are still
  // listed. With force the list is already empty.
  EXPECT_THAT(started->list(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelAll,
    ::testing::Values(CancelAllCase{"WithoutForceWhileRunning", false, {"file_a", "file_b", "file_c"}, true},
                      CancelAllCase{"WithForce", true, {}, false}),
    test_support::CaseName());

// A queued and a completed job do not count as busy, so the same unforced call that keeps the
// files in the running case removes them here. No restart mark is left for a file that is gone.
TEST_F(Cancel, AllWithoutForceWhenIdleEmptiesTheList) {
  add("file_a", source::MainWindow{}, queued("file_a"));
  add("file_b", source::MainWindow{}, completed("file_b"));
  ASSERT_TRUE(call("feature_mf_cancel_all_files", json{{"force", false}}).ok);
  EXPECT_THAT(listed(), IsEmpty());
  EXPECT_FALSE(suppressed("file_a"));
}

// ---------------------------------------------------------------- cancel one

TEST_F(Cancel, OneCompletedFileLeavesKeepingItsOutputsAndTellsThePopover) {
  // The output is written through a plain stream, which fails if its directory is missing.
  fs::create_directories(out_dir);
  const std::string output = out_dir + "/file_a.mp4";
  add("file_a", source::PopoverWindow{}, completed_with_output("file_a", output));
  add("file_b", source::MainWindow{});
  auto answer = call("feature_mf_cancel_single_file", json{{"id", "file_a"}, {"force", false}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_THAT(listed(), ElementsAre("file_b"));
  EXPECT_TRUE(fs::exists(output));
  // The cancelled mark belongs to files that stay listed, so a removed one must not leave its id
  // behind.
  EXPECT_FALSE(cancelled("file_a"));
  EXPECT_EQ(next_notice(), (popover_observer::Notice{popover_observer::NoticeKind::FileRemoved,
                                                      source::PopoverWindow{}, false}));
}

// `listed` is what remains of file_a and file_b once the call has answered.
struct CancelRunningCase {
  std::string name;
  bool force;
  std::vector<std::string> listed;
};

class CancelRunning : public Cancel, public ::testing::WithParamInterface<CancelRunningCase> {};

TEST_P(CancelRunning, StopsTheJobAndHandsItsSlotToTheNextFile) {
  const CancelRunningCase& c = GetParam();
  // With a single slot file_b can start only once file_a has given its slot up, so its start shows
  // that the slot was released.
  set_concurrency(MediaType::Video, 1);
  add("file_a", source::MainWindow{}, running("file_a"));
  add("file_b", source::MainWindow{}, queued("file_b"));
  auto answer = call("feature_mf_cancel_single_file", json{{"id", "file_a"}, {"force", c.force}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_FALSE(job("file_a"));
  EXPECT_EQ(listed(), c.listed);
  // The mark is expected exactly when the file stays: without force file_a is listed and marked,
  // with force it is neither.
  EXPECT_EQ(cancelled("file_a"), !c.force);
  // The exact list also shows that file_a, which without force is still listed and has no job, is
  // not started again in place of file_b.
  EXPECT_THAT(started->list(), ElementsAre(Started{"file_b", "ext_video"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelRunning,
                         ::testing::Values(CancelRunningCase{"WithoutForceKeepsTheFile", false, {"file_a", "file_b"}},
                                           CancelRunningCase{"WithForceRemovesIt", true, {"file_b"}}),
                         test_support::CaseName());

// An unknown id is answered as a success. Even with force it must not touch other files or record
// a mark for an id that is not listed.
TEST_F(Cancel, OneWithAnUnknownIdChangesNothing) {
  add("file_a", source::MainWindow{}, queued("file_a"));
  auto answer = call("feature_mf_cancel_single_file", json{{"id", "file_nope"}, {"force", true}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_THAT(listed(), ElementsAre("file_a"));
  EXPECT_TRUE(is<Job::Queued>("file_a"));
  EXPECT_FALSE(cancelled("file_nope"));
}

// ---------------------------------------------------------------- clearing

struct ClearCase {
  std::string name;
  // A plain function pointer, to which the captureless lambdas of the cases convert. The job is
  // built inside the test, from the id the file is added under.
  std::optional<Job> (*job_of)(const std::string&);
  // The exact failure message, or none when clearing has to succeed.
  std::optional<std::string> error;
  std::vector<std::string> listed;
};

class Clear : public Cancel, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(Clear, EmptiesOnlyAnIdleList) {
  const ClearCase& c = GetParam();
  add("file_a", source::MainWindow{}, c.job_of("file_a"));
  auto done = block_on(Handler::clear_idle_jobs(handler, CancelJobReason::make("storage-cache-clean")));
  if (c.error) {
    // Fatal on purpose: the next line reads the error, which exists only if clearing failed.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), *c.error);
  } else {
    // The streamed text is evaluated only when the check fails, so the error is not read from a
    // success.
    EXPECT_TRUE(done) << done.error().render();
  }
  EXPECT_EQ(listed(), c.listed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Clear,
    ::testing::Values(ClearCase{"WhileBusy", [](const std::string& id) -> std::optional<Job> { return running(id); },
                                "media-files-handler-clear-idle-jobs-busy", {"file_a"}},
                      ClearCase{"WhenIdle", [](const std::string& id) -> std::optional<Job> { return completed(id); },
                                std::nullopt, {}}),
    test_support::CaseName());

// ---------------------------------------------------------------- what a removed file takes along

struct InsideCase {
  std::string name;
  std::string path;
  bool inside;
};

class Inside : public ::testing::TestWithParam<InsideCase> {};

// A comparison of text alone would get several cases wrong: "/cache/shots-old/a.png" starts with
// "/cache/shots", but its second component is "shots-old". "/cache/shots/../a.png" has the right
// leading components and still ends up in "/cache".
TEST_P(Inside, ComparesWholeComponents) {
  EXPECT_EQ(lies_inside(GetParam().path, "/cache/shots"), GetParam().inside);
}

INSTANTIATE_TEST_SUITE_P(Cases, Inside,
                         ::testing::Values(InsideCase{"Child", "/cache/shots/a.png", true},
                                           InsideCase{"Nested", "/cache/shots/x/a.png", true},
                                           InsideCase{"TheDirectoryItself", "/cache/shots", false},
                                           InsideCase{"SameTextPrefix", "/cache/shots-old/a.png", false},
                                           InsideCase{"NameContainsIt", "/home/u/cache/shots/a.png", false},
                                           InsideCase{"ClimbsOut", "/cache/shots/../a.png", false},
                                           InsideCase{"Relative", "cache/shots/a.png", false}),
                         test_support::CaseName());

// `in_screenshots` picks the directory of the input file, and `deleted` says whether the input
// must vanish together with its list entry.
struct ScreenshotCase {
  std::string name;
  MediaFileSource source;
  bool in_screenshots;
  bool deleted;
};

// The application's cache directory lies in the test's own directory.
class CacheFixture : public Cancel {
 public:
  // The variable is set before the base setup runs, so whatever that setup resolves already lies
  // under the test's directory.
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    Cancel::SetUp();
  }
  // The environment belongs to the whole process, so the variable would otherwise outlast this
  // test and its directory.
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

  static std::string cache_directory(std::string_view name) {
    return corvane::path::resolve_string(name, corvane::path::BaseDirectory::AppCache).value();
  }
  // Removes the file through the cancel-one command; the popover's notice
  // comes after any deletion has started.
  void remove_file_a() {
    ASSERT_TRUE(call("feature_mf_cancel_single_file", json{{"id", "file_a"}, {"force", false}}).ok);
    (void)next_notice();
  }
  // A deletion runs on its own, so one that must not happen is looked for
  // only after a later one has happened: a screenshot removed afterwards.
  void expect_deleted(const std::string& path, bool deleted) {
    // An expected deletion needs no witness: waiting for the path itself is enough.
    if (deleted) {
      EXPECT_TRUE(gone_in_time(path)) << path;
      return;
    }
    const std::string shots = cache_directory("macos-temporary-items-screencaptureui");
    fs::create_directories(shots);
    const std::string witness = shots + "/witness.png";
    std::ofstream(witness) << "png";
    // The witness repeats the conditions of the FromTheMainWindow case, an image in the
    // screenshots directory added from the main window, so it has to be deleted. Its own id keeps
    // it apart from file_a.
    insert("file_witness", witness, source::MainWindow{}, MediaType::Image);
    ASSERT_TRUE(call("feature_mf_cancel_single_file", json{{"id", "file_witness"}, {"force", false}}).ok);
    (void)next_notice();
    // If the witness is still there, the check that follows would prove nothing, so the test stops
    // here.
    ASSERT_TRUE(gone_in_time(witness));
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  // Returns as soon as the file is gone. The last look at the disk decides, so a file that
  // vanishes just at the deadline still counts as deleted.
  static bool gone_in_time(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + analytics::test::kHangGuard;
    while (fs::exists(path) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !fs::exists(path);
  }
};

class Screenshot : public CacheFixture, public ::testing::WithParamInterface<ScreenshotCase> {};

TEST_P(Screenshot, AnInputInTheScreenshotsDirectoryGoesWithItsFile) {
  const ScreenshotCase& c = GetParam();
  const std::string shots = cache_directory("macos-temporary-items-screencaptureui");
  // The sibling directory shares the whole text of the real one and only adds "-other", so a
  // prefix test on the text would wrongly accept it.
  const std::string directory = c.in_screenshots ? shots : shots + "-other";
  fs::create_directories(directory);
  const std::string input = directory + "/shot.png";
  std::ofstream(input) << "png";
  insert("file_a", input, c.source, MediaType::Image);
  remove_file_a();
  expect_deleted(input, c.deleted);
}

INSTANTIATE_TEST_SUITE_P(Cases, Screenshot,
                         ::testing::Values(ScreenshotCase{"FromTheMainWindow", source::MainWindow{}, true, true},
                                           ScreenshotCase{"FromTheClipboard", source::ClipboardMonitor{}, true, false},
                                           ScreenshotCase{"ElsewhereWithASimilarName", source::MainWindow{}, false,
                                                          false}),
                         test_support::CaseName());

struct ThumbnailCase {
  std::string name;
  std::string directory;  // under the cache directory
  bool deleted;
};

class Thumbnail : public CacheFixture, public ::testing::WithParamInterface<ThumbnailCase> {};

TEST_P(Thumbnail, OnlyThumbnailsOfTheirOwnDirectoryGoWithTheirFile) {
  const ThumbnailCase& c = GetParam();
  const std::string directory = cache_directory(c.directory);
  fs::create_directories(directory);
  const std::string thumbnail = directory + "/file_a.png";
  std::ofstream(thumbnail) << "png";
  add("file_a", source::MainWindow{}, completed("file_a"));
  // The helper that adds a file takes no thumbnail, so the listed file is read back, given its
  // path and inserted again under the same id.
  MediaFile file = handler->get_file("file_a").value();
  file.thumbnail_path = thumbnail;
  handler->insert_file(file);
  remove_file_a();
  expect_deleted(thumbnail, c.deleted);
}

INSTANTIATE_TEST_SUITE_P(Cases, Thumbnail,
                         ::testing::Values(ThumbnailCase{"InPreviews", "previews-media", true},
                                           ThumbnailCase{"Elsewhere", "placeholders", false}),
                         test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::mf::test
