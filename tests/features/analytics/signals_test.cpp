/*
 * Tests the way of a signal from its arrival to an analytics event after the next start. While the
 * program runs, a SignalWatch either queues a signal for a listener thread, which writes the
 * record file, or, for a fatal signal, has the handler write it before the process dies. Later the
 * file is read once, deleted and turned into a report or a SignalRecovery event. Signal handlers
 * and environment variables belong to the whole process, so tests restore them, and only one
 * SignalWatch may exist at a time. Fatal cases run in a forked child.
 */
#include "features/analytics/signals.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "analytics_support.hpp"
#include "corvane/config/models.hpp"
#include "support/ipc_client.hpp"
#include "support/failure.hpp"

namespace quenlo::features::analytics::signals {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

AnalyticsConfig analytics_config() {
  AnalyticsConfig c;
  c.package_name = "com.quenlo";
  c.signals_recovery_file_name = "error-signal-recovery.txt";
  return c;
}

// Points the local data directory at a private folder for one test.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const fs::path& dir) {
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (old_)
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }

 private:
  // Empty means the variable was unset, which differs from being set to an empty string; the
  // destructor then removes the variable again.
  std::optional<std::string> old_;
};

// "signal=<n> timestamp=<seconds>" with the seconds between two clock readings.
void expect_record(const std::string& text, int signal, std::time_t before, std::time_t after) {
  std::smatch m;
  // regex_match needs the whole text to fit, so a trailing newline or a second line fails. The
  // assertion leaves only this helper; the calling test goes on.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("signal=([0-9]+) timestamp=([0-9]+)"))) << text;
  EXPECT_EQ(std::stoi(m[1]), signal);
  const auto seconds = std::stoll(m[2]);
  // Both bounds are inclusive because the clock counts whole seconds, and all three readings can
  // fall in the same one.
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

// ------------------------------------------------------------------- path

TEST(RecoveryFilePath, LivesInThePackageFolderOfTheLocalDataDirectory) {
  TempDir tmp;
  ScopedDataHome home(tmp.path() / "data");
  auto path = recovery_file_path(analytics_config());
  ASSERT_TRUE(path) << path.error().render();
  EXPECT_EQ(*path, (tmp.path() / "data" / "com.quenlo" / "error-signal-recovery.txt").string());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / "com.quenlo"));
}

TEST(RecoveryFilePath, AFolderThatCannotBeMadeIsAnError) {
  TempDir tmp;
  write_all(tmp.path() / "file", "x");
  // The data directory is an ordinary file here, so no folder can be created beneath it.
  ScopedDataHome home(tmp.path() / "file");
  auto path = recovery_file_path(analytics_config());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "custom-analytics-signals-recovery-create-dir-error");
}

// ---------------------------------------------------------------- writing

TEST(RecoveryRecord, ReplacesTheWholeFileWithOneLine) {
  TempDir tmp;
  const fs::path file = tmp.path() / "rec.txt";
  // The old text is longer than the new record, so any leftover of it would show up in the
  // comparison.
  write_all(file, "an older and much longer content\nwith two lines\n");
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(write_recovery_record(file.c_str(), 15));
  const std::time_t after = std::time(nullptr);
  expect_record(read_all(file), 15, before, after);
  // Only the file itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(RecoveryRecord, AMissingFolderFailsQuietly) {
  TempDir tmp;
  EXPECT_FALSE(write_recovery_record((tmp.path() / "gone" / "rec.txt").c_str(), 6));
  EXPECT_FALSE(fs::exists(tmp.path() / "gone"));
}

// -------------------------------------------------------------- the facility

std::atomic<int> g_earlier_calls{0};
// Runs in signal context, where little more than a lock-free atomic may be touched.
void earlier_handler(int) { g_earlier_calls.fetch_add(1); }

// SIGUSR2 is raised once and then SIGUSR1 twice, yet wait() returns {SIGUSR1, SIGUSR2}: repeats
// merge and the numbers come out ascending. The earlier handler is still called for both SIGUSR1,
// which is why its count is 2 before anyone waits.
TEST(SignalWatch, QueuedSignalsArriveOnceEachInIncreasingOrderAfterTheEarlierHandler) {
  TempDir tmp;
  struct sigaction earlier {};
  earlier.sa_handler = earlier_handler;
  sigemptyset(&earlier.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &earlier, &saved), 0);
  g_earlier_calls = 0;
  {
    const int queued[] = {SIGUSR2, SIGUSR1};
    // SIGUSR2 ends a process by default, so it may be raised only while the watch exists. The
    // inner block destroys the watch before the last raise, which uses SIGUSR1 and its earlier
    // handler.
    auto watch = SignalWatch::install((tmp.path() / "rec.txt").string(), queued, {});
    ASSERT_TRUE(watch) << watch.error().render();
    // A second facility is refused while one exists.
    EXPECT_EQ(test_support::failure_message(SignalWatch::install((tmp.path() / "other.txt").string(), queued, {})),
              "signal-watch-already-installed");

    // raise() runs the handler before it returns, so all three are pending
    // before anyone waits.
    raise(SIGUSR2);
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_EQ(g_earlier_calls.load(), 2);
    auto pending = (*watch)->wait();
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, (std::vector<int>{SIGUSR1, SIGUSR2}));
  }
  // The earlier handler is back in place.
  raise(SIGUSR1);
  EXPECT_EQ(g_earlier_calls.load(), 3);
  sigaction(SIGUSR1, &saved, nullptr);
}

TEST(SignalWatch, RejectsSignalNumbersOutOfRange) {
  TempDir tmp;
  const int bad[] = {0};
  EXPECT_EQ(test_support::failure_message(SignalWatch::install((tmp.path() / "rec.txt").string(), bad, {})),
            "signal-watch-invalid-signal 0");
  // Installing again works only if the refused call gave up the single slot. The temporary watch
  // goes away with its statement, which frees the slot for later tests.
  const int good[] = {SIGUSR1};
  // Nothing was left installed by the refusal.
  EXPECT_TRUE(SignalWatch::install((tmp.path() / "rec.txt").string(), good, {}));
}

TEST(SignalListener, RecordsTheLastSignalAndPassesSigtermOnAsAQuitRequest) {
  TempDir tmp;
  const fs::path file = tmp.path() / "rec.txt";
  const int queued[] = {SIGUSR1, SIGTERM};
  auto installed = SignalWatch::install(file.string(), queued, {});
  ASSERT_TRUE(installed) << installed.error().render();
  std::shared_ptr<SignalWatch> watch(std::move(*installed));

  std::mutex m;
  std::condition_variable cv;
  int quits = 0;
  std::thread listener(signal_listener_thread, watch, [&] {
    std::lock_guard lk(m);
    ++quits;
    cv.notify_all();
  });
  // Closing the facility ends the thread, also when an assertion fails.
  struct Stop {
    SignalWatch& watch;
    std::thread& thread;
    // Closing has to come first, since join() would wait for a listener still blocked on the
    // watch. stop is declared last and so destroyed first, while m, cv and quits, which the
    // callback uses by reference, still exist.
    ~Stop() {
      watch.close();
      thread.join();
    }
  } stop{*watch, listener};

  const std::time_t before = std::time(nullptr);
  raise(SIGUSR1);
  raise(SIGTERM);
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, test::kHangGuard, [&] { return quits == 1; }));
  }
  // The file is read right after the callback was seen, so the listener has to write the record
  // before it asks to quit.
  const std::time_t after = std::time(nullptr);
  // SIGUSR1 was either written before SIGTERM or in the same wake-up, which
  // writes in increasing number: SIGTERM is last either way.
  expect_record(read_all(file), SIGTERM, before, after);
}

// Fatal signals: the record is written by the handler, the earlier handler
// still runs, and the process still ends by the signal.

fs::path g_marker;
// Uses just open and close, which are allowed in a signal handler. The path comes from a global
// because the handler receives only the signal number, so g_marker must be set before the signal
// is raised.
void marking_handler(int) {
  const int fd = open(g_marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

// Runs in the forked child and has to end by sig. Exit codes 3 to 6 each mark a step that went
// wrong; none of them satisfies KilledBySignal, so the parent's test fails. _Exit skips the
// destructors and exit handlers inherited from the parent.
[[noreturn]] void die_by(int sig, const fs::path& file, const fs::path& marker) {
  // Core dumps of the deliberate deaths are not wanted.
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  g_marker = marker;
  // An earlier handler of our own, in place of any sanitizer's.
  struct sigaction earlier {};
  earlier.sa_handler = marking_handler;
  sigemptyset(&earlier.sa_mask);
  sigaction(sig, &earlier, nullptr);
  const int fatal[] = {sig};
  auto watch = SignalWatch::install(file.string(), {}, fatal);
  if (!watch) std::_Exit(3);
  if (sig == SIGBUS) {
    // A real bus fault: touching a mapped page past the end of its file. The
    // faulting instruction would run again if the handler just returned.
    const long page = sysconf(_SC_PAGESIZE);
    const fs::path backing = file.string() + ".map";
    const int fd = open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, page) != 0) std::_Exit(4);
    // The file holds one page and the mapping two. With 4096-byte pages the file ends at offset
    // 4096, so reading p[4096] raises SIGBUS; volatile keeps the unused read from being dropped.
    auto* p = static_cast<volatile char*>(mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED) std::_Exit(5);
    (void)p[page];
    std::_Exit(6);
  }
  std::abort();
}

// die_by has a branch for SIGBUS and calls abort() for the rest, so a case with another signal
// would die by SIGABRT and fail until it gets a branch of its own.
struct FatalCase {
  int signal;
  const char* name;

  friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

class FatalSignal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalSignal, IsWrittenBeforeTheProcessEndsByIt) {
  // The forking style: the child writes into this test's own folder. No
  // other thread of this program is alive here.
  TempDir tmp;
  const fs::path file = tmp.path() / "rec.txt";
  const fs::path marker = tmp.path() / "earlier-ran";
  const int sig = GetParam().signal;
  const std::time_t before = std::time(nullptr);
  // Handlers, g_marker and the core limit change only in the child; the parent sees just its exit
  // status and the files it wrote.
  EXPECT_EXIT(die_by(sig, file, marker), ::testing::KilledBySignal(sig), "");
  const std::time_t after = std::time(nullptr);
  expect_record(read_all(file), sig, before, after);
  EXPECT_TRUE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal,
                         ::testing::Values(FatalCase{SIGABRT, "abort"}, FatalCase{SIGBUS, "bus_fault"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ reading back

struct ReadCase {
  const char* name;
  std::string content;
  std::string raw;
  // The text must be exactly two words split at white space, and each gives what follows its first
  // equals sign, whatever stands before it: "x=1 y" yields "1" and "-1", and "a=b=c d=" yields
  // "b=c" and an empty string. One or three words make both "-1". No value at all means that the
  // file could not be read as text, and then the error is set.
  std::optional<std::string> value;
  std::optional<std::string> timestamp;
  std::optional<std::string> error;

  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class RecoveryRead : public test::AnalyticsFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RecoveryRead, ReportsTheFileOnceAndDeletesIt) {
  const ReadCase& c = GetParam();
  TempDir tmp;
  ScopedDataHome home(tmp.path());
  const fs::path file = tmp.path() / "com.quenlo" / "error-signal-recovery.txt";
  fs::create_directories(file.parent_path());
  write_all(file, c.content);

  auto report = block_on(take_recovery_report(analytics_config()));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->signal_info_raw, c.raw);
  EXPECT_EQ(report->signal_value, c.value);
  EXPECT_EQ(report->signal_timestamp, c.timestamp);
  EXPECT_EQ(report->signal_recovery_error, c.error);
  // Holds for the unreadable contents too: a bad file is reported once and not again at each
  // start.
  EXPECT_FALSE(fs::exists(file));
  // Read once: the next start has nothing to report.
  EXPECT_FALSE(block_on(take_recovery_report(analytics_config())));
}

const std::string kInvalidUtf8 = "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }";
// The matching case writes 4097 plain digits, one byte over the cap, so size alone causes the
// error.
const std::string kTooLarge = "Error { kind: FileTooLarge, message: \"the file is larger than 4096 bytes\" }";

INSTANTIATE_TEST_SUITE_P(
    Contents, RecoveryRead,
    ::testing::Values(
        ReadCase{"written_form", "signal=6 timestamp=42", "Ok(\"signal=6 timestamp=42\")", "6", "42", std::nullopt},
        ReadCase{"three_words", "signal=6 timestamp=42 extra", "Ok(\"signal=6 timestamp=42 extra\")", "-1", "-1",
                 std::nullopt},
        ReadCase{"one_word", "signal=6", "Ok(\"signal=6\")", "-1", "-1", std::nullopt},
        ReadCase{"second_word_without_equals", "x=1 y", "Ok(\"x=1 y\")", "1", "-1", std::nullopt},
        ReadCase{"empty", "", "Ok(\"\")", "-1", "-1", std::nullopt},
        ReadCase{"only_the_first_equals_splits", "a=b=c d=", "Ok(\"a=b=c d=\")", "b=c", "", std::nullopt},
        ReadCase{"white_space_runs_and_escapes", " signal=15\n\t timestamp=7\r\n",
                 "Ok(\" signal=15\\n\\t timestamp=7\\r\\n\")", "15", "7", std::nullopt},
        ReadCase{"unicode_white_space", "signal=1\u3000timestamp=2", "Ok(\"signal=1\u3000timestamp=2\")", "1", "2",
                 std::nullopt},
        ReadCase{"quotes_backslashes_controls", "a\"b\\c \x01", "Ok(\"a\\\"b\\\\c \\u{1}\")", "-1", "-1",
                 std::nullopt},
        ReadCase{"not_utf8", "signal=6 \xff\xfe", "Err(" + kInvalidUtf8 + ")", std::nullopt, std::nullopt,
                 kInvalidUtf8},
        ReadCase{"larger_than_the_cap", std::string(4097, '1'), "Err(" + kTooLarge + ")", std::nullopt, std::nullopt,
                 kTooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

class RecoveryTask : public test::AnalyticsFixture {};

// A folder at the file's path opens the error branch: code 21 is EISDIR on Linux. A report is
// still made, with the error but no signal values, whereas a missing file gives no report at all.
TEST_F(RecoveryTask, OfAFolderIsASystemError) {
  TempDir tmp;
  ScopedDataHome home(tmp.path());
  const fs::path path = tmp.path() / "com.quenlo" / "error-signal-recovery.txt";
  fs::create_directories(path);
  auto report = block_on(take_recovery_report(analytics_config()));
  ASSERT_TRUE(report);
  const std::string description = "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }";
  EXPECT_EQ(report->signal_info_raw, "Err(" + description + ")");
  EXPECT_EQ(report->signal_recovery_error, description);
  EXPECT_FALSE(report->signal_value);
  EXPECT_FALSE(report->signal_timestamp);
}

TEST_F(RecoveryTask, WithoutAFileReportsNothing) {
  TempDir tmp;
  ScopedDataHome home(tmp.path());
  EXPECT_FALSE(block_on(take_recovery_report(analytics_config())));
}

TEST_F(RecoveryTask, TracksOneSignalRecoveryEvent) {
  TempDir tmp;
  ScopedDataHome home(tmp.path());
  const fs::path file = tmp.path() / "com.quenlo" / "error-signal-recovery.txt";
  fs::create_directories(file.parent_path());
  write_all(file, "signal=15 timestamp=105");
  block_on(read_recovery_file(app_, analytics_config()));
  auto got = client_->wait_for(1);
  // Has to stop the test on a mismatch, because got[0] is read next.
  ASSERT_EQ(got.size(), 1u);
  const auto* event = got[0].get_if<events::SignalRecovery>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->signal_value, "15");
  EXPECT_EQ(event->signal_timestamp, "105");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace quenlo::features::analytics::signals
