// The scheduling pass over real stores and real input files, the explicit
// start, and the start command as the windows call it.
#include "features/mf/trigger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <fmt/format.h>

#include "features/ext/jsbridge/kept_instances.hpp"
#include "features/ext/storage_variables/missing_variable_error.hpp"
#include "features/frontend_events/events.hpp"
#include "features/mf/processing_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::mf::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Gives every case one extension for videos. Cases where the set of extensions matters derive from
// ProcessingFixture instead, because this one would take part in the choice. The members are
// public so that the functions in the case tables can use them.
class Pass : public ProcessingFixture {
 public:
  void SetUp() override {
    ProcessingFixture::SetUp();
    put_extension("ext_video", MediaType::Video);
  }

  // Lists what the check for a writable directory may have left behind. It looks at the direct
  // entries of out_dir only, not at folders inside it.
  std::vector<std::string> probe_files() {
    std::vector<std::string> out;
    // Iterating over a missing directory would throw, and a pass need not have made the output
    // directory.
    if (!fs::exists(out_dir)) return out;
    for (const auto& entry : fs::directory_iterator(out_dir))
      if (entry.path().filename().string().starts_with(".quenlo-write-test-")) out.push_back(entry.path().string());
    return out;
  }
  // Reads the stored value again on each call, so it shows what a pass wrote and not a copy from
  // before it.
  std::uint64_t counter() { return block_on(user_settings->get(usersettings::settings::output_file_counter)); }
};

// ---------------------------------------------------------------- preflight

struct PreflightCase {
  std::string name;
  // Queues "file_a" and returns the text its failure names, empty when it should start.
  std::function<std::string(Pass&)> setup;
  // Empty when the file is expected to start; the two remaining fields then play no part.
  std::optional<engine::JobErrorKind> kind;
  // Only the start is compared, because what follows "error=" is left to the failing operation.
  std::string message_start;  // "{}" stands for the text setup returned
};

// Pass is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class Preflight : public Pass, public ::testing::WithParamInterface<PreflightCase> {};

// Replaces the first "{}" only, and returns a pattern without one unchanged.
std::string expand(std::string pattern, const std::string& value) {
  if (auto at = pattern.find("{}"); at != std::string::npos) pattern.replace(at, 2, value);
  return pattern;
}

TEST_P(Preflight, DecidesWhetherTheFileMayRun) {
  const PreflightCase& c = GetParam();
  // The setup runs on this very fixture and must come before the pass, as it queues the file the
  // pass is to judge.
  const std::string named = c.setup(*this);
  // The pass itself succeeds in every row: a refused file is recorded on its job and is no failure
  // of the pass.
  ASSERT_TRUE(pass(false));

  if (!c.kind) {
    EXPECT_THAT(started->list(), ElementsAre(Started{"file_a", "ext_video"}));
    EXPECT_TRUE(is<Job::Pending>("file_a"));
  } else {
    EXPECT_THAT(started->list(), IsEmpty());
    auto failed = job("file_a");
    // The state is checked before std::get, which would throw on any other alternative and hide
    // what went wrong.
    ASSERT_TRUE(failed && std::holds_alternative<Job::Error>(failed->state));
    const auto& error = std::get<Job::Error>(failed->state);
    EXPECT_EQ(error.error_kind, c.kind);
    EXPECT_THAT(error.error, StartsWith(expand(c.message_start, named)));
  }
  // Holds for started and refused files alike: checking the output directory must leave no trial
  // file in it.
  EXPECT_THAT(probe_files(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Preflight,
    ::testing::Values(
        PreflightCase{"DeletedInputEvenAtTheLimit",
                      [](Pass& t) {
                        // With no slot free the file could not start anyway, so this shows that a
                        // missing input is found while it waits and not only on its turn.
                        t.set_concurrency(MediaType::Video, 0);
                        const std::string path = t.add("file_a");
                        fs::remove(path);
                        return path;
                      },
                      engine::JobErrorKind::InputFileUnavailable,
                      "input-file-unavailable path={} operation=metadata error="},
        PreflightCase{"DirectoryIsNoFile",
                      [](Pass& t) {
                        // Queues the directory's own path without making a file, so the path
                        // exists and only its kind is wrong.
                        t.insert("file_a", t.in_dir);
                        return t.in_dir;
                      },
                      engine::JobErrorKind::InputFileUnavailable, "input-path-is-not-file path={}"},
        PreflightCase{"EmptyFilePasses",
                      [](Pass& t) {
                        // The empty last argument is the file's content. Reading zero bytes must
                        // not be taken for a read error.
                        t.add("file_a", source::MainWindow{}, std::nullopt, MediaType::Video, "");
                        return std::string();
                      },
                      std::nullopt, ""},
        PreflightCase{"ReadOnlyOutputDirectory",
                      [](Pass& t) {
                        // Root writes into any directory of ours; sysfs refuses new files to it too.
                        std::string directory = "/sys/kernel";
                        // Mode 0555 stops an ordinary user from creating files but not root, so
                        // the directory is chosen by who runs the test.
                        if (::geteuid() != 0) {
                          directory = t.out_dir + "/locked";
                          fs::create_directories(directory);
                          ::chmod(directory.c_str(), 0555);
                        }
                        t.put(mp::key_output_directory("a"),
                              OutputFileDirectoryParams(file_params::CustomDirectory{directory}));
                        t.add("file_a");
                        return directory;
                      },
                      engine::JobErrorKind::OutputDirectoryUnavailable, "output-directory-write-error path={} error="}),
    test_support::CaseName());

// An output the file system would not take (a name that is not one path
// component or is too long for its directory, a directory that is not
// absolute) fails its own file; the others of the pass go on, and the refused
// file takes no place of theirs.
struct RefusedCase {
  // Here the whole error text is compared, not just its start as in the preflight cases.
  std::string name;
  CurrentFileParams own;
  std::string error;
};

// Sets the file's own parameters only, so the other file of the pass keeps its usual output name.
CurrentFileParams named_output(std::string name) {
  CurrentFileParams own;
  own.outputFileName = file_params::SpecificName{std::move(name)};
  return own;
}

class RefusedOutput : public Pass, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOutput, FailsItsFileAloneAndTheNextStarts) {
  // One slot for two files: if the refused file_a, first in id order, used it up, file_b would
  // stay queued and the check on the started list would fail.
  set_concurrency(MediaType::Video, 1);
  add("file_a");
  add("file_b");
  handler->set_file_params("file_a", GetParam().own);

  auto done = pass(false);
  ASSERT_TRUE(done) << done.error().render();
  EXPECT_THAT(started->list(), ElementsAre(Started{"file_b", "ext_video"}));
  auto failed = job("file_a");
  ASSERT_TRUE(failed && std::holds_alternative<Job::Error>(failed->state));
  const auto& error = std::get<Job::Error>(failed->state);
  EXPECT_EQ(error.error, GetParam().error);
  // The stage shows that the file was refused before any job ran for it.
  EXPECT_EQ(error.stage, engine::JobStage::preflight());
  EXPECT_THAT(probe_files(), IsEmpty());
}

// A relative directory would depend on the working directory of the process, so it has to be
// refused and not resolved.
CurrentFileParams relative_directory() {
  CurrentFileParams own;
  own.outputDirectory = file_params::CustomDirectory{"rel-out"};
  return own;
}

// 256 letters is one more than the 255 bytes Linux file systems commonly allow for a name. "a/b"
// would be two path components, and ".." names the parent directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOutput,
    ::testing::Values(RefusedCase{"SlashInName", named_output("a/b"), "output-file-name-invalid name=a/b"},
                      RefusedCase{"DotDot", named_output(".."), "output-file-name-invalid name=.."},
                      RefusedCase{"LongerThanTheFileSystemTakes", named_output(std::string(256, 'x')),
                                  "output-file-name-too-long name=" + std::string(256, 'x')},
                      RefusedCase{"RelativeDirectory", relative_directory(),
                                  "output-directory-not-absolute directory=rel-out"}),
    test_support::CaseName());

// ---------------------------------------------------------------- limits

TEST_F(Pass, LimitZeroStartsNothing) {
  // Zero is a limit like any other and does not mean unlimited: both files are queued but neither
  // is admitted.
  set_concurrency(MediaType::Video, 0);
  add("file_a");
  add("file_b");
  ASSERT_TRUE(pass(false));
  EXPECT_THAT(started->list(), IsEmpty());
  EXPECT_TRUE(is<Job::Queued>("file_a"));
  EXPECT_TRUE(is<Job::Queued>("file_b"));
}

TEST_F(Pass, ALimitOfTwoWithOneRunningStartsTheFirstQueuedInIdOrder) {
  // Two allowed less one running leaves a single slot. The files are added as c, a, b, so starting
  // file_a shows that the id decides and not the order of arrival.
  set_concurrency(MediaType::Video, 2);
  add("file_r", source::MainWindow{}, running("file_r"));
  add("file_c");
  add("file_a");
  add("file_b");
  ASSERT_TRUE(pass(false));
  EXPECT_THAT(started->list(), ElementsAre(Started{"file_a", "ext_video"}));
  EXPECT_TRUE(is<Job::Pending>("file_a"));
  EXPECT_TRUE(is<Job::Queued>("file_b"));
  EXPECT_TRUE(is<Job::Queued>("file_c"));
  EXPECT_TRUE(is<Job::Running>("file_r"));
}

// A long queue is checked in chunks side by side; each file still gets its
// own outcome, wherever its chunk falls.
TEST_F(Pass, EveryFileOfALongQueueIsCheckedAtTheLimit) {
  // At limit zero a sound file can only end up Queued, so each file has exactly one expected
  // outcome.
  set_concurrency(MediaType::Video, 0);
  std::set<std::string> deleted;
  for (int i = 0; i < 100; ++i) {
    // Padding to three digits makes the order of the ids the order of the numbers.
    const std::string id = fmt::format("file_{:03}", i);
    const std::string path = add(id);
    // Picks 5, 36, 67 and 98, spread so that the deleted files don't all sit together in the
    // queue.
    if (i % 31 == 5) {
      fs::remove(path);
      deleted.insert(id);
    }
  }
  ASSERT_TRUE(pass(false));
  EXPECT_THAT(started->list(), IsEmpty());
  for (int i = 0; i < 100; ++i) {
    const std::string id = fmt::format("file_{:03}", i);
    if (deleted.contains(id)) {
      auto failed = job(id);
      ASSERT_TRUE(failed && std::holds_alternative<Job::Error>(failed->state)) << id;
      EXPECT_EQ(std::get<Job::Error>(failed->state).error_kind, engine::JobErrorKind::InputFileUnavailable);
    } else {
      EXPECT_TRUE(is<Job::Queued>(id)) << id;
    }
  }
}

// A pass re-checks only the waiting inputs whose directory's watch heard of
// them, unless the watch cannot be trusted: either way, a waiting input
// deleted, replaced by a rename or whose directory moved fails at the next
// pass while its media type is at its limit, and the others stay queued.
struct WaitingChange {
  // The table pairs a way of changing the inputs with whether the file system's watch counts as
  // trusted; the outcome must be the same for both.
  std::string name;
  bool trusted;
  // Changes the inputs of the files named; returns them.
  std::function<std::set<std::string>(Pass&)> change;
};

class WaitingInputs : public Pass, public ::testing::WithParamInterface<WaitingChange> {};

TEST_P(WaitingInputs, FailAtTheNextPassAtTheLimit) {
  const WaitingChange& c = GetParam();
  // Stays empty for trusted rows, so the variable is still set but names no file system type.
  std::string untrusted;
  if (!c.trusted) {
    // The test machine's own file system, named as one whose watches are not trusted.
    struct ::statfs info {};
    ASSERT_EQ(::statfs(in_dir.c_str(), &info), 0);
    // The type number is written in hex without a prefix, which is the form the variable is given
    // in.
    untrusted = fmt::format("{:x}", static_cast<unsigned long>(info.f_type));
  }
  ::setenv("QUENLO_TEST_UNTRUSTED_FS_TYPES", untrusted.c_str(), 1);
  // Keeps all three files waiting through every pass, so that a failure can only come from the
  // check of waiting inputs.
  set_concurrency(MediaType::Video, 0);
  for (const char* id : {"file_a", "file_b", "file_c"}) add(id);
  // Twice: the first pass watches the directory, the second hears nothing.
  ASSERT_TRUE(pass(false));
  ASSERT_TRUE(pass(false));
  ::unsetenv("QUENLO_TEST_UNTRUSTED_FS_TYPES");
  // The change comes after both passes, when the files have already been found good once. Made
  // earlier, it would be caught by the first check and show nothing about re-checking.
  const std::set<std::string> changed = c.change(*this);
  ASSERT_TRUE(pass(false));
  EXPECT_THAT(started->list(), IsEmpty());
  for (const char* id : {"file_a", "file_b", "file_c"}) {
    // Files left alone must still be queued, so a pass that failed everything on any change would
    // not get through.
    if (changed.contains(id)) {
      auto failed = job(id);
      ASSERT_TRUE(failed && std::holds_alternative<Job::Error>(failed->state)) << id;
      EXPECT_EQ(std::get<Job::Error>(failed->state).error_kind, engine::JobErrorKind::InputFileUnavailable) << id;
    } else {
      EXPECT_TRUE(is<Job::Queued>(id)) << id;
    }
  }
}

// Changes one file of the directory; the row is run both with and without trust in the watch.
std::set<std::string> delete_b(Pass& t) {
  fs::remove(fs::path(t.in_dir) / "file_b.mp4");
  return {"file_b"};
}
// The files themselves are untouched, but none of the queued paths leads anywhere any more, so all
// three are expected to fail.
std::set<std::string> directory_moved(Pass& t) {
  fs::rename(t.in_dir, t.in_dir + "-moved");
  return {"file_a", "file_b", "file_c"};
}
std::set<std::string> link_target_deleted(Pass& t) {
  // file_c's path is a link: its file lies where the watch does not look.
  const fs::path target = fs::path(t.in_dir).parent_path() / "elsewhere.mp4";
  // The file moves to the parent directory and a link takes its old path, so the queued path stays
  // valid while its data lies outside the input directory.
  fs::rename(fs::path(t.in_dir) / "file_c.mp4", target);
  fs::create_symlink(target, fs::path(t.in_dir) / "file_c.mp4");
  // The link's own arrival is heard; a pass reads it.
  EXPECT_TRUE(t.pass(false));
  // EXPECT is used because a fatal ASSERT needs a function returning void. The file must still be
  // queued here, or the later failure could come from the swap and not from the deleted target.
  EXPECT_TRUE(t.is<Job::Queued>("file_c"));
  fs::remove(target);
  return {"file_c"};
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitingInputs,
                         ::testing::Values(WaitingChange{"DeletedWatched", true, delete_b},
                                           WaitingChange{"DeletedUntrusted", false, delete_b},
                                           WaitingChange{"DirectoryMovedWatched", true, directory_moved},
                                           WaitingChange{"LinkTargetDeletedWatched", true, link_target_deleted}),
                         test_support::CaseName());

// A waiting input is opened and read again only when its metadata moved since
// a pass last did. "/proc/self/mem" is a regular file that fails every read
// from its start: it passes only when it is not read.
TEST_F(Pass, AWaitingInputIsReadAgainOnceItsMetadataMoved) {
  const std::string mem = "/proc/self/mem";
  std::optional<file_paths::FileStamp> stamp;
  // With no earlier stamp the file has to be opened and read, so the failing read comes to light.
  const auto read = trigger::check_input_file(mem, std::nullopt, stamp);
  ASSERT_TRUE(read.has_value());
  EXPECT_THAT(read->message, StartsWith("input-file-access-error path=" + mem + " operation=read"));
  // A failed check must leave no stamp, or the next check could take the file for one already
  // read.
  EXPECT_FALSE(stamp.has_value());

  struct ::stat status {};
  ASSERT_EQ(::stat(mem.c_str(), &status), 0);
  // Taken from the file as it is now, this plays the part of a stamp left by an earlier successful
  // check.
  const file_paths::FileStamp unmoved = file_paths::stamp_of(status);
  // No error means that the read was skipped, since any read from the start would have failed. The
  // stamp is handed back so that it can be kept for the next pass.
  EXPECT_EQ(trigger::check_input_file(mem, unmoved, stamp), std::nullopt);
  EXPECT_EQ(stamp, unmoved);
  file_paths::FileStamp moved = unmoved;
  // One nanosecond is enough: the stamps are unequal, so the file is read again and the error
  // returns.
  moved.changed_ns += 1;
  EXPECT_TRUE(trigger::check_input_file(mem, moved, stamp).has_value());

  // Through the pass: a link whose file passed, then leads to that file.
  set_concurrency(MediaType::Video, 0);
  // file_b is queued under a link to the file of file_a, so its first check reads an ordinary file
  // and passes.
  const std::string good = add("file_a");
  const std::string link = in_dir + "/link";
  fs::create_symlink(good, link);
  insert("file_b", link);
  ASSERT_TRUE(pass(false));
  EXPECT_TRUE(is<Job::Queued>("file_b"));
  fs::remove(link);
  // The queued path stays the same while the metadata behind it becomes that of another file, so
  // the pass must read again.
  fs::create_symlink(mem, link);
  ASSERT_TRUE(pass(false));
  auto failed = job("file_b");
  ASSERT_TRUE(failed && std::holds_alternative<Job::Error>(failed->state));
  // The error names the link, which is the path that was queued, and not the file it leads to.
  EXPECT_THAT(std::get<Job::Error>(failed->state).error, StartsWith("input-file-access-error path=" + link));
  EXPECT_TRUE(is<Job::Queued>("file_a"));
}

TEST_F(Pass, ACancelledFileTakesNoPartWithoutForce) {
  add("file_a");
  handler->mark("file_a", Handler::Mark::Cancelled);
  ASSERT_TRUE(pass(false));
  EXPECT_THAT(started->list(), IsEmpty());
  // The file has no job at all: it is not even queued, unlike a file held back by a limit.
  EXPECT_FALSE(job("file_a"));
}

// ---------------------------------------------------------------- restarts and the counter

struct RestartCase {
  std::string name;
  bool force;
  std::vector<Started> started;
  // The counter expected after the pass; it starts from 5 in each row.
  std::uint64_t counter;
};

class Restart : public Pass, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, FinishedFilesRestartOnlyWithForceAndTheCounterAdvancesOnce) {
  const RestartCase& c = GetParam();
  // The limit is above the two files, so only the force flag decides whether they restart.
  set_concurrency(MediaType::Video, 4);
  set_setting(std::string(usersettings::settings::output_file_counter.key), 5);
  add("file_a", source::MainWindow{}, completed("file_a"));
  add("file_b", source::MainWindow{}, completed("file_b"));
  ASSERT_TRUE(pass(c.force));
  EXPECT_EQ(started->list(), c.started);
  // With force two files start but 5 becomes 6 and not 7: the counter moves once for the pass, not
  // once for each file.
  EXPECT_EQ(counter(), c.counter);
  EXPECT_EQ(is<Job::Pending>("file_a"), c.force);
}

INSTANTIATE_TEST_SUITE_P(Cases, Restart,
                         ::testing::Values(RestartCase{"WithoutForce", false, {}, 5},
                                           RestartCase{"WithForce",
                                                       true,
                                                       {{"file_a", "ext_video"}, {"file_b", "ext_video"}},
                                                       6}),
                         test_support::CaseName());

// A file queued again keeps nothing of the presets an earlier run of it
// used, though its media type's limit keeps it waiting: whether the pass
// queues it (its job was removed) or a forced pass restarts it.
struct RequeueCase {
  std::string name;
  bool force;
  // True gives the file a completed job, which only a forced pass restarts; false gives it no job,
  // so that the pass itself queues it.
  bool finished;
};

class Requeued : public Pass, public ::testing::WithParamInterface<RequeueCase> {};

TEST_P(Requeued, ForgetsTheEarlierRunsPresetsWhileItWaits) {
  const RequeueCase& c = GetParam();
  set_concurrency(MediaType::Video, 0);
  // Both branches must have the type std::optional<Job>, hence the explicit wrapping of the
  // completed job.
  add("file_a", source::MainWindow{}, c.finished ? std::optional<Job>(completed("file_a")) : std::nullopt);
  add("file_b");
  // The presets are entered by hand as if earlier runs had left them. Limit zero keeps the files
  // from starting, so an empty entry afterwards must come from the queueing.
  auto& presets = handler->engine()->execution_presets;
  presets.set("file_a", 2, nlohmann::json{{"quality", 40}});
  presets.set("file_b", 1, nlohmann::json{{"quality", 60}});
  ASSERT_TRUE(pass(c.force));
  EXPECT_THAT(started->list(), IsEmpty());
  EXPECT_TRUE(is<Job::Queued>("file_a"));
  EXPECT_FALSE(presets.get("file_a"));
  // file_b has no job in either row, so this covers a file queued by a forced pass as well.
  EXPECT_FALSE(presets.get("file_b"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Requeued,
                         ::testing::Values(RequeueCase{"QueuedByThePass", false, false},
                                           RequeueCase{"RestartedByAForcedPass", true, true}),
                         test_support::CaseName());

TEST_F(Pass, AForcedPassThatAdmitsNothingLeavesTheCounter) {
  // Force alone must not move the counter: with no slot nothing is admitted, and it stays at 5.
  set_concurrency(MediaType::Video, 0);
  set_setting(std::string(usersettings::settings::output_file_counter.key), 5);
  add("file_a");
  ASSERT_TRUE(pass(true));
  EXPECT_EQ(counter(), 5u);
}

// ---------------------------------------------------------------- choosing the extension

struct ChoiceCase {
  std::string name;
  bool first_supports;
  bool second_supports;
  // May name an extension that is not stored, as "gone" does; the choice then falls back as if
  // there were no preference.
  std::optional<std::string> preferred;
  std::optional<std::string> chosen;  // none: the job fails
};

// Built on ProcessingFixture and not on Pass, whose ext_video would be a further candidate for
// videos.
class Choice : public ProcessingFixture, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choice, PrefersThePreferredExtensionAndFallsBackToTheFirst) {
  const ChoiceCase& c = GetParam();
  put_extension("e1", MediaType::Video, supports(c.first_supports));
  put_extension("e2", MediaType::Video, supports(c.second_supports));
  // An extension for another media type, there to show that it is not offered a video even when
  // both video extensions refuse it.
  put_extension("i1", MediaType::Image);
  // Without a preference the setting stays unwritten, so that row covers a missing value and not
  // an empty one.
  if (c.preferred) set_setting(usersettings::preferred_extension_key(MediaType::Video), *c.preferred);
  add("file_a");
  ASSERT_TRUE(pass(false));
  // Preferring e1 while it refuses the file gives e2: a preference only changes who is asked
  // first. When both refuse, the job carries the error.
  if (c.chosen) {
    EXPECT_THAT(started->list(), ElementsAre(Started{"file_a", *c.chosen}));
    return;
  }
  EXPECT_THAT(started->list(), IsEmpty());
  auto failed = job("file_a");
  ASSERT_TRUE(failed && std::holds_alternative<Job::Error>(failed->state));
  EXPECT_EQ(std::get<Job::Error>(failed->state).error,
            "cli-extensions-store-extension-missing media-type MediaType::Video");
}

INSTANTIATE_TEST_SUITE_P(Cases, Choice,
                         ::testing::Values(ChoiceCase{"NoPreferenceTakesTheFirst", true, true, std::nullopt, "e1"},
                                           ChoiceCase{"PreferredSecond", true, true, "e2", "e2"},
                                           ChoiceCase{"PreferredUnsupportedFallsBack", false, true, "e1", "e2"},
                                           ChoiceCase{"PreferredElsewhereFallsBack", true, true, "gone", "e1"},
                                           ChoiceCase{"NoneSupports", false, false, std::nullopt, std::nullopt}),
                         test_support::CaseName());

// Says yes to the first file it is asked about only: a second yes means the
// instance was loaded again.
std::string answers_once(const std::string& version) {
  // The version appears only in a script comment: the source changes while its behaviour stays the
  // same. The count lives in the instance's global object, so the first question gives 1 and yes,
  // the second gives 2 and no, and a newly loaded instance begins again at 1.
  return "// " + version +
         "\nexport default { extensionMetadata() { return {}; }, checkExtensionSupportsFile(c) {"
         " globalThis.asked = (globalThis.asked || 0) + 1; return globalThis.asked === 1; } };";
}

TEST_F(ProcessingFixture, ThePassesKeepTheirInstanceWhileFilesWaitAndLoadItAgainWhenItChanges) {
  put_extension("e1", MediaType::Video, answers_once("1"));
  // One slot keeps file_b and file_c waiting after the first pass, which is what makes the pass
  // keep its instance.
  set_concurrency(MediaType::Video, 1);
  add("file_a");
  add("file_b");
  add("file_c");
  ASSERT_TRUE(pass(false));
  EXPECT_THAT(started->list(), ElementsAre(Started{"file_a", "e1"}));
  EXPECT_EQ(handler->kept_instances().size(), 1u);

  // The slot frees: the kept instance is asked a second time.
  handler->engine()->jobs.insert("file_a", completed("file_a"));
  ASSERT_TRUE(pass(false));
  // The refusal is the proof sought: a newly loaded instance would have said yes to file_b.
  auto refused = job("file_b");
  ASSERT_TRUE(refused && std::holds_alternative<Job::Error>(refused->state));
  EXPECT_EQ(std::get<Job::Error>(refused->state).error,
            "cli-extensions-store-extension-missing media-type MediaType::Video");

  // Another version of the extension is loaded anew; with nothing left
  // waiting, no instance is kept.
  put_extension("e1", MediaType::Video, answers_once("2"));
  ASSERT_TRUE(pass(false));
  // The started list grows over the whole test, so file_a from the first pass is still in front.
  // file_c starts because the new version's count begins again, and this takes the last waiting
  // file.
  EXPECT_THAT(started->list(), ElementsAre(Started{"file_a", "e1"}, Started{"file_c", "e1"}));
  EXPECT_EQ(handler->kept_instances().size(), 0u);
}

TEST_F(ProcessingFixture, AVariableThatGoesMissingFailsThePassThatMeetsIt) {
  ext::VariableSpecs declarations;
  // Declares a variable whose value has to come from the store, so the extension depends on the
  // entry set below.
  declarations["token"] = ext::variable_spec::External{ext::VariableFormat::String, nullptr, "a token"};
  put_extension("e1", MediaType::Video, supports(true), declarations);
  namespace sv = ext::storage_variables;
  ASSERT_TRUE(block_on(variables->set(sv::entity_key("e1", "token"),
                                      sv::VariableEntity{"e1", "token", sv::entity_value::String{"secret"}})));
  // file_b has to be left waiting, so that there is work for the pass that meets the missing
  // variable.
  set_concurrency(MediaType::Video, 1);
  add("file_a");
  add("file_b");
  ASSERT_TRUE(pass(false));
  EXPECT_THAT(started->list(), ElementsAre(Started{"file_a", "e1"}));

  // Removed between two passes, after the extension has already served file_a. An instance kept
  // from the first pass must not hide the loss.
  ASSERT_TRUE(block_on(variables->remove_by_extension_id_and_name("e1", "token")));
  handler->engine()->jobs.insert("file_a", completed("file_a"));
  auto done = pass(false);
  // Unlike a refused input, this fails the pass as a whole, with an error that can be told apart
  // as a missing variable.
  ASSERT_FALSE(done);
  EXPECT_TRUE(frontend_events::is_missing_extension_variable_error(done.error())) << done.error().render();
  // The list is unchanged since the first pass, so file_b was not started although the slot was
  // free.
  EXPECT_THAT(started->list(), ElementsAre(Started{"file_a", "e1"}));
}

TEST_F(Pass, TheJobGetsTheResolvedOutputAndPresets) {
  add("file_a");
  // Set for this file alone, to be told apart from the presets that apply to all files.
  handler->set_media_presets_override("file_a", json{{"format", "webm"}});
  ASSERT_TRUE(pass(false));
  auto records = started->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].files_params.outputDirectory, out_dir);
  EXPECT_EQ(records[0].files_params.inputFilePath, in_dir + "/file_a.mp4");
  // The override and the global presets reach the job as separate values: "format" is found only
  // in the first, and "quality" keeps its global value in the second.
  EXPECT_EQ(records[0].presets_override, (json{{"format", "webm"}}));
  EXPECT_EQ(records[0].presets_global["quality"], (json{{"type", "high"}}));
}

// ---------------------------------------------------------------- source parameters

struct SourceParamsCase {
  std::string name;
  MediaFileSource source;
  // The user's own choice for the file; when empty, no parameters are set for it at all.
  std::optional<InputFileBehaviourParams> own;
  // What the source alone gives, before the user's choice is laid over it.
  InputFileBehaviourParams from_source;
  InputFileBehaviourParams effective;
};

class SourceParams : public Pass, public ::testing::WithParamInterface<SourceParamsCase> {};

TEST_P(SourceParams, TheClipboardKeepsItsInputsUnlessTheUserSaysOtherwise) {
  const SourceParamsCase& c = GetParam();
  add("file_a", c.source);
  if (c.own) {
    CurrentFileParams own;
    own.inputFileBehaviour = c.own;
    handler->set_file_params("file_a", own);
  }
  ASSERT_TRUE(pass(false));
  auto from_source = handler->get_source_params("file_a");
  ASSERT_TRUE(from_source);
  // The two values are checked apart because the user's choice must not overwrite the one from the
  // source: in the last row the source still says Keep while MoveToTrash takes effect.
  EXPECT_EQ(from_source->inputFileBehaviour, c.from_source);
  EXPECT_EQ(handler->get_per_file_params("file_a")->inputFileBehaviour, c.effective);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceParams,
    ::testing::Values(SourceParamsCase{"MainWindowFollowsThePreset", source::MainWindow{}, std::nullopt,
                                       InputFileBehaviourParams::MoveToTrash, InputFileBehaviourParams::MoveToTrash},
                      SourceParamsCase{"ClipboardKeeps", source::ClipboardMonitor{}, std::nullopt,
                                       InputFileBehaviourParams::Keep, InputFileBehaviourParams::Keep},
                      SourceParamsCase{"ClipboardWithTheUsersChoice", source::ClipboardMonitor{},
                                       InputFileBehaviourParams::MoveToTrash, InputFileBehaviourParams::Keep,
                                       InputFileBehaviourParams::MoveToTrash}),
    test_support::CaseName());

// ---------------------------------------------------------------- failures of the start

struct StartFailureCase {
  std::string name;
  // Puts in the extensions that make the start fail; it runs before any file is queued.
  std::function<void(ProcessingFixture&)> extensions;
  std::string error;
};

// The ext_video of Pass would let these files start, so the plain fixture is used.
class StartFailure : public ProcessingFixture, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailure, LeavesNoPendingJob) {
  const StartFailureCase& c = GetParam();
  c.extensions(*this);
  // Room for both files, so both are admitted before the start fails and both have to be released
  // again.
  set_concurrency(MediaType::Video, 2);
  add("file_a");
  add("file_b");
  auto done = pass(false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), c.error);
  EXPECT_THAT(started->list(), IsEmpty());
  // Cancelled: idle again, for the next pass to queue.
  EXPECT_FALSE(job("file_a"));
  EXPECT_FALSE(job("file_b"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(StartFailureCase{"NoExtensionForTheMediaType",
                                       [](ProcessingFixture& t) { t.put_extension("i1", MediaType::Image); },
                                       "no-extensions-for-media-type"},
                      StartFailureCase{"AnExtensionThatDoesNotLoad",
                                       [](ProcessingFixture& t) {
                                         // The source breaks off in a syntax error, so the
                                         // extension is found for the media type but can't be
                                         // loaded.
                                         t.put_extension("e1", MediaType::Video, "export default {;");
                                       },
                                       "getting-extensions-mapped"}),
    test_support::CaseName());

// ---------------------------------------------------------------- the explicit start

TEST_F(Pass, TriggerStartsCancelledFilesAgainAndMarksThemTriggered) {
  add("file_a");
  handler->mark("file_a", Handler::Mark::Cancelled);
  // Both marks are set so that the explicit start has to clear each of them; a plain pass leaves a
  // cancelled file alone.
  handler->mark("file_a", Handler::Mark::RestartSuppressed);
  MediaFilesTriggerSource source{analytics::events::trigger_source::WebBottomBarCompressButton{}};
  ASSERT_TRUE(block_on(Handler::trigger(handler, source, true)));

  EXPECT_THAT(started->list(), ElementsAre(Started{"file_a", "ext_video"}));
  EXPECT_FALSE(handler->marked("file_a", Handler::Mark::Cancelled));
  EXPECT_FALSE(handler->marked("file_a", Handler::Mark::RestartSuppressed));
  // The source handed to the start is kept with the file, wrapped as a triggered execution.
  EXPECT_EQ(handler->get_execution_source("file_a"),
            MediaFileExecutionSource(analytics::events::execution_source::Triggered{source}));
  EXPECT_TRUE(handler->engine()->durations.trigger_time());
}

// Through the command table, as each window calls it.
class TriggerCommand : public ProcessingFixture {
 protected:
  void SetUp() override {
    // The main window is entered before the base SetUp runs, so what the base builds from the
    // configuration already finds it. No extension is added here, which is why the command fails
    // unless a case adds one.
    corvane::config::models::DefaultWindowConfig main;
    main.label = "main";
    config->app_windows.main.value = main;
    ProcessingFixture::SetUp();
    add("file_a");
  }
  std::vector<frontend_events::AckRequiredEvent> toasts() {
    auto pending = notices->pending();
    // Works on the returned list and drops every other kind of notice from it, so a case counts
    // error toasts only.
    std::erase_if(pending,
                  [](const auto& e) { return !std::holds_alternative<frontend_events::ShowErrorToast>(e.kind); });
    return pending;
  }
  // Counts the reports tracked up to now under one id, so it has to be called after the command.
  std::size_t reports(std::string_view id) { return analytics::test::errors_of(tracked_so_far(), id).size(); }
};

TEST_F(TriggerCommand, AFailureFromTheMainWindowAnswersItsTextWithoutAToast) {
  // The last argument is the label of the calling window; it alone separates this case from the
  // next one.
  auto answer = call("feature_mf_trigger_processing", json::object(), "main");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "no-extensions-for-media-type");
  EXPECT_THAT(toasts(), IsEmpty());
  // The failure is still reported once, although the main window gets no toast and shows the
  // answer's text itself.
  EXPECT_EQ(reports("mf-handler-trigger-error"), 1u);
}

TEST_F(TriggerCommand, AFailureFromAnotherWindowQueuesOneToast) {
  // The second attempt fails the same way, since the first one released its file. Both answers
  // carry the error, but the second must not queue another toast.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = call("feature_mf_trigger_processing", json::object(), "settings");
    EXPECT_EQ(answer.error(), "no-extensions-for-media-type") << attempt;
  }
  auto queued_toasts = toasts();
  ASSERT_EQ(queued_toasts.size(), 1u);
  const auto& toast = std::get<frontend_events::ShowErrorToast>(queued_toasts[0].kind);
  // The key names the failed action and the details carry the same text as the answer.
  EXPECT_EQ(toast.key, "triggerMediaFilesProcessing");
  EXPECT_EQ(toast.details, "no-extensions-for-media-type");
}

TEST_F(TriggerCommand, AMissingVariableAnswersNullWithoutReportOrToast) {
  ext::VariableSpecs declarations;
  declarations["token"] = ext::variable_spec::External{ext::VariableFormat::String, nullptr, "a token"};
  // The extension declares the variable but no value is stored for it, so the start meets the gap
  // when it needs the extension.
  put_extension("e1", MediaType::Video, supports(true), declarations);
  auto answer = call("feature_mf_trigger_processing", json::object(), "settings");
  EXPECT_TRUE(answer.ok) << answer.text;
  // The command counts as answered, with null in place of an error, though no file was started.
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_THAT(toasts(), IsEmpty());
  EXPECT_EQ(reports("mf-handler-trigger-error"), 0u);
  EXPECT_FALSE(job("file_a")) << "released for the next start";
}

}  // namespace
}  // namespace quenlo::features::mf::test
