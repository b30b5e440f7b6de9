#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "service/osexec/child.hpp"
#include "service/osexec/executor.hpp"
#include "service/osexec/process.hpp"

namespace quenlo::service::osexec {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using process::Exit;
using process::ExitCode;
using process::ExitError;
using process::ExitSignal;
using process::Process;
using process::ProcessEvent;
using Lines = std::vector<std::string>;

const std::string kReplacement = "\xEF\xBF\xBD";

// Everything a process reported, split by kind.
struct Report {
  Lines out;
  Lines err;
  std::vector<Exit> exits;
  bool exit_was_last = false;
};

runtime::Task<Report> drain(process::Events events) {
  Report r;
  while (true) {
    std::optional<ProcessEvent> ev = co_await events.recv();
    if (!ev) break;
    r.exit_was_last = false;
    if (auto* o = std::get_if<process::Stdout>(&*ev)) r.out.push_back(o->line);
    if (auto* e = std::get_if<process::Stderr>(&*ev)) r.err.push_back(e->line);
    if (auto* x = std::get_if<Exit>(&*ev)) {
      r.exits.push_back(*x);
      r.exit_was_last = true;
    }
  }
  co_return r;
}

// The same, a read's lines at a time; every batch is copied whole before the
// next receive, as long as its views are promised to last.
runtime::Task<Report> drain_batches(process::Events events, int* batches = nullptr) {
  Report r;
  while (true) {
    std::optional<process::Batch> batch = co_await events.recv_batch();
    if (!batch) break;
    r.exit_was_last = false;
    if (auto* lines = std::get_if<process::Lines>(&*batch)) {
      if (lines->lines.empty()) throw std::runtime_error("an empty batch");
      Lines& to = lines->from_stdout ? r.out : r.err;
      for (std::string_view line : lines->lines) to.emplace_back(line);
      if (batches) ++*batches;
    } else {
      r.exits.push_back(std::get<Exit>(*batch));
      r.exit_was_last = true;
    }
  }
  co_return r;
}

enum class Road { events, batches };

class Osexec : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_unique<runtime::Runtime>(2);
    runtime::Runtime::set_current(rt_.get());
  }
  void TearDown() override {
    runtime::Runtime::set_current(nullptr);
    rt_.reset();
  }

  // Runs a task to its end; a hang fails the test instead of the suite.
  template <class T>
  T run(runtime::Task<T> task) {
    auto fut = asio::co_spawn(rt_->io(), std::move(task), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) throw std::runtime_error("timed out");
    return fut.get();
  }

  Report run_process(const std::string& program, const std::vector<std::string>& args, Road road = Road::events) {
    auto p = process::spawn(program, args);
    if (!p) throw std::runtime_error(p.error().render());
    if (road == Road::batches) return run(drain_batches(std::move(p->events)));
    return run(drain(std::move(p->events)));
  }

  std::unique_ptr<runtime::Runtime> rt_;
};


struct LineCase {
  const char* name;
  const char* script;  // run by sh -c
  Lines out;
};

class LineTable : public Osexec, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTable, StdoutLines) {
  const auto& c = GetParam();
  for (const Road road : {Road::events, Road::batches}) {
    SCOPED_TRACE(road == Road::events ? "one event at a time" : "in batches");
    const Report r = run_process("sh", {"-c", c.script}, road);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.empty());
    ASSERT_EQ(r.exits.size(), 1u);
    EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitCode{0}));
    EXPECT_FALSE(r.exits[0].killed);
    EXPECT_TRUE(r.exit_was_last);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineTable,
    ::testing::Values(LineCase{"crlf", R"(printf 'a\r\nb\n')", {"a", "b"}},
                      LineCase{"lfcr", R"(printf 'a\n\rb')", {"a", "b"}},
                      LineCase{"cr_cr", R"(printf 'a\r\rb')", {"a", "", "b"}},
                      LineCase{"two_writes", R"(printf '50%%\r'; sleep 0.05; printf '\n60%%\r')", {"50%", "60%"}},
                      LineCase{"empty_output", "true", {}},
                      LineCase{"single_lf", R"(printf '\n')", {""}},
                      LineCase{"stdin_is_empty", "cat; echo done", {"done"}},
                      LineCase{"last_line_without_newline", R"(printf 'a\nb')", {"a", "b"}},
                      LineCase{"line_across_writes", R"(printf 'ab'; sleep 0.05; printf 'cd\nef')", {"abcd", "ef"}},
                      LineCase{"invalid_utf8_replaced", R"(printf 'a\377b\n\303\251\n')",
                               {"a\xEF\xBF\xBD" "b", "\xC3\xA9"}},
                      LineCase{"repaired_lines_in_one_read", R"(printf 'a\377\n\377b\nc\n')",
                               {"a\xEF\xBF\xBD", "\xEF\xBF\xBD" "b", "c"}},
                      LineCase{"begun_line_then_whole_ones", R"(printf 'ab'; sleep 0.05; printf 'cd\nef\ngh\n')",
                               {"abcd", "ef", "gh"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Osexec, ExitCodeIsReported) {
  const Report r = run_process("sh", {"-c", "exit 3"});
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitCode{3}));
  EXPECT_FALSE(r.exits[0].killed);
}

TEST_F(Osexec, MissingProgramFailsToStart) {
  auto p = process::spawn("/nonexistent/quenlo-test-program", {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().chain(),
            (std::vector<std::string>{"executor-start-command-failed: /nonexistent/quenlo-test-program",
                                      "No such file or directory"}));
}

// The child would see only what comes before a NUL: "/etc/passwd\0.mp4"
// would reach it as the password file.
TEST_F(Osexec, AnArgumentHoldingNulIsRefusedBeforeAnythingStarts) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string cause;
  } cases[] = {
      {"argument", "sh", {"-c", "exit 0", "/etc/passwd\0.mp4"s}, "argument-contains-nul-byte index=2"},
      {"program", "/bin/sh\0x"s, {}, "program-contains-nul-byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = process::spawn(c.program, c.args);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().chain().back(), c.cause);
  }
}

TEST_F(Osexec, InvalidUtf8OnStderrDoesNotStopStdout) {
  const Report r = run_process(
      "sh", {"-c", R"(printf 'x\377y\n' >&2; echo out1; printf 'more\377\n' >&2; echo out2)"});
  EXPECT_EQ(r.out, (Lines{"out1", "out2"}));
  EXPECT_EQ(r.err, (Lines{"x" + kReplacement + "y", "more" + kReplacement}));
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitCode{0}));
}

Lines numbers(int count) {
  Lines out;
  for (int i = 1; i <= count; ++i) out.push_back(std::to_string(i));
  return out;
}

struct VolumeCase {
  const char* name;
  const char* script;  // run by sh -c
  int out;             // lines 1..out on standard output
  int err;             // lines 1..err on standard error
};

class Volume : public Osexec, public ::testing::WithParamInterface<VolumeCase> {};

// Far more than the pipes and the hand-over hold: the readers wait for the
// consumer, and every line still comes, in order, then the exit.
TEST_P(Volume, EveryLineInOrderThenTheExit) {
  const auto& c = GetParam();
  for (const Road road : {Road::events, Road::batches}) {
    SCOPED_TRACE(road == Road::events ? "one event at a time" : "in batches");
    const Report r = run_process("sh", {"-c", c.script}, road);
    EXPECT_TRUE(r.out == numbers(c.out)) << r.out.size() << " lines on standard output";
    EXPECT_TRUE(r.err == numbers(c.err)) << r.err.size() << " lines on standard error";
    ASSERT_EQ(r.exits.size(), 1u);
    EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitCode{0}));
    EXPECT_TRUE(r.exit_was_last);
  }
}

// One write of a thousand short lines is one read: its lines come together,
// not one hand-over each.
TEST_F(Osexec, ShortLinesOfOneReadComeInOneBatch) {
  auto p = process::spawn("seq", {"1", "1000"});
  ASSERT_TRUE(p) << p.error().render();
  int batches = 0;
  const Report r = run(drain_batches(std::move(p->events), &batches));
  EXPECT_TRUE(r.out == numbers(1000)) << r.out.size() << " lines";
  // The last line waits for the end of the pipe (its LF may be half a pair).
  EXPECT_LE(batches, 2);
  EXPECT_TRUE(r.exit_was_last);
}

runtime::Task<Report> one_event_then_batches(process::Events events) {
  Report r;
  std::optional<ProcessEvent> first = co_await events.recv();
  if (first) r.out.push_back(std::get<process::Stdout>(*first).line);
  Report rest = co_await drain_batches(std::move(events));
  r.out.insert(r.out.end(), rest.out.begin(), rest.out.end());
  r.exits = rest.exits;
  r.exit_was_last = rest.exit_was_last;
  co_return r;
}

TEST_F(Osexec, BatchesTakeUpWhereSingleEventsLeftOff) {
  auto p = process::spawn("printf", {"a\nb\nc\n"});
  ASSERT_TRUE(p) << p.error().render();
  const Report r = run(one_event_then_batches(std::move(p->events)));
  EXPECT_EQ(r.out, (Lines{"a", "b", "c"}));
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_TRUE(r.exit_was_last);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Volume,
    ::testing::Values(VolumeCase{"one_pipe_then_the_other", "seq 1 15000; seq 1 10000 >&2", 15000, 10000},
                      VolumeCase{"both_pipes_at_once", "seq 1 100000 & seq 1 60000 >&2; wait", 100000, 60000},
                      VolumeCase{"many_reads", "seq 1 1500000", 1500000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Yields to the runtime after every event, so the readers fill the hand-over
// and have to wait for room again and again.
runtime::Task<Report> drain_slowly(process::Events events) {
  Report r;
  const auto ex = co_await asio::this_coro::executor;
  while (true) {
    std::optional<ProcessEvent> ev = co_await events.recv();
    if (!ev) break;
    if (auto* o = std::get_if<process::Stdout>(&*ev)) r.out.push_back(o->line);
    if (auto* x = std::get_if<Exit>(&*ev)) r.exits.push_back(*x);
    r.exit_was_last = std::holds_alternative<Exit>(*ev);
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_return r;
}

// Lines of 100 bytes: ten times what the pipe and the hand-over hold, in
// few enough events for a slow consumer.
TEST_F(Osexec, ASlowConsumerStillGetsEveryLine) {
  auto p = process::spawn("seq", {"-f", "%0100.0f", "1", "100000"});
  ASSERT_TRUE(p) << p.error().render();
  const Report r = run(drain_slowly(std::move(p->events)));
  Lines expected = numbers(100000);
  for (std::string& line : expected) line.insert(0, 100 - line.size(), '0');
  EXPECT_TRUE(r.out == expected) << r.out.size() << " lines";
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_TRUE(r.exit_was_last);
}

TEST_F(Osexec, LongLinesAreCutAtACharacterBoundary) {
  // 1 MiB less a byte, a two-byte character across the 1 MiB mark, then more
  // than 2 MiB before the line ends.
  const Report r = run_process(
      "sh", {"-c", R"(head -c 1048575 /dev/zero | tr '\0' x; printf '\303\251yz'; )"
                   R"(head -c 2097152 /dev/zero | tr '\0' w; printf '\nend')"});
  const Lines expected{std::string(1048575, 'x'), "\xC3\xA9yz" + std::string(1048572, 'w'),
                       std::string(1048576, 'w'), "wwww", "end"};
  ASSERT_EQ(r.out.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(r.out[i] == expected[i]) << "line " << i;
  EXPECT_TRUE(r.exit_was_last);
}

TEST_F(Osexec, KillEndsTheWholeProcessGroup) {
  // The background sleep keeps both pipes open: the exit can only be reported
  // once it is gone too.
  // A line is handed over once the next output (or the end) shows how its
  // terminator ends, hence the second echo.
  auto p = process::spawn("sh", {"-c", "sleep 100 & echo started; echo go; wait"});
  ASSERT_TRUE(p) << p.error().render();
  const Report r = run([](Process p) -> runtime::Task<Report> {
    auto first = co_await p.events.recv();
    co_await p.kill();
    Report rest = co_await drain(std::move(p.events));
    if (first) rest.out.insert(rest.out.begin(), std::get<process::Stdout>(*first).line);
    co_return rest;
  }(std::move(*p)));
  EXPECT_EQ(r.out, (Lines{"started", "go"}));
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitSignal{SIGKILL}));
  EXPECT_TRUE(r.exits[0].killed);
}

// True once `pid` is a zombie; waits a bounded while for it.
bool becomes_zombie(const std::string& pid) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(Osexec, KillAfterTheLeaderExitedStillEndsItsGroup) {
  // sh exits at once; its background sleep holds the pipes open, so sh stays
  // unreaped until the kill ends the sleep.
  auto p = process::spawn("sh", {"-c", "sleep 100 & echo $$; echo go"});
  ASSERT_TRUE(p) << p.error().render();
  auto first = run(p->events.recv());
  ASSERT_TRUE(first && std::holds_alternative<process::Stdout>(*first));
  ASSERT_TRUE(becomes_zombie(std::get<process::Stdout>(*first).line));
  const Report r = run([](Process p) -> runtime::Task<Report> {
    co_await p.kill();
    co_return co_await drain(std::move(p.events));
  }(std::move(*p)));
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitCode{0}));
  EXPECT_FALSE(r.exits[0].killed);  // sh had ended by itself
}

TEST_F(Osexec, DroppingEveryHandleKills) {
  auto p = process::spawn("sleep", {"100"});
  ASSERT_TRUE(p) << p.error().render();
  auto events = std::move(p->events);
  { Process dropped = std::move(*p); }  // the control sender goes away
  const Report r = run(drain(std::move(events)));
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitSignal{SIGKILL}));
  EXPECT_TRUE(r.exits[0].killed);
}

// Nothing is ready while a process is silent; once everything was handed
// over, the end is.
TEST_F(Osexec, EventsAreReadyOnlyWhenAReceiveWouldNotWait) {
  auto p = process::spawn("sleep", {"100"});
  ASSERT_TRUE(p) << p.error().render();
  EXPECT_FALSE(p->events.ready());
  bool ready_at_end = false;
  const Report r = run([](Process p, bool* ready_at_end) -> runtime::Task<Report> {
    co_await p.kill();
    Report r;
    while (true) {
      std::optional<process::Batch> batch = co_await p.events.recv_batch();
      if (!batch) break;
      if (auto* exit = std::get_if<Exit>(&*batch)) r.exits.push_back(*exit);
    }
    *ready_at_end = p.events.ready();
    co_return r;
  }(std::move(*p), &ready_at_end));
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_TRUE(r.exits[0].killed);
  EXPECT_TRUE(ready_at_end);
}

TEST_F(Osexec, KillAfterTheReportDoesNothing) {
  auto p = process::spawn("sh", {"-c", "exit 0"});
  ASSERT_TRUE(p) << p.error().render();
  const Report r = run([](Process p) -> runtime::Task<Report> {
    Report r = co_await drain(std::move(p.events));
    co_await p.kill();
    co_await p.kill();  // the first one may still sit in the channel
    co_return r;
  }(std::move(*p)));
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitCode{0}));
  EXPECT_FALSE(r.exits[0].killed);
}

TEST_F(Osexec, ChildStartsCleanly) {
  // A descriptor without close-on-exec and an ignored SIGPIPE in this process
  // must not reach the child.
  const int leaked = ::fcntl(0, F_DUPFD, 50);
  ASSERT_GE(leaked, 0);
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const Report fds = run_process("sh", {"-c", "ls /proc/$$/fd"});
  const Report sigs = run_process("sh", {"-c", "grep SigIgn /proc/$$/status"});
  const Report group = run_process("cut", {"-d", " ", "-f1,5", "/proc/self/stat"});
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(leaked);

  EXPECT_EQ(fds.out, (Lines{"0", "1", "2"}));
  ASSERT_EQ(sigs.out.size(), 1u);
  const unsigned long ignored = std::stoul(sigs.out[0].substr(sigs.out[0].find_last_of('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u);
  ASSERT_EQ(group.out.size(), 1u);
  const auto space = group.out[0].find(' ');
  EXPECT_EQ(group.out[0].substr(0, space), group.out[0].substr(space + 1));  // its own group leader
}

// Asks `holds` until it is true, for a bounded while.
template <class F>
bool eventually(F holds) {
  for (int i = 0; i < 3000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return holds();
}

// A number of /proc/PID/FILE: the first field, or the one after `key`.
long long proc_number(const std::string& pid, const std::string& file, const std::string& key = "") {
  std::ifstream in("/proc/" + pid + "/" + file);
  std::string word;
  while (in >> word) {
    if (key.empty() || word == key) {
      if (!key.empty()) in >> word;
      try {
        return std::stoll(word);
      } catch (const std::exception&) {
        return -1;  // "running": in no system call
      }
    }
  }
  return -1;
}

// A child that writes without end to a consumer that has stopped receiving
// is held back once its pipe and the hand-over are full: what is held for it
// stays bounded whatever it writes. Letting go of it then ends it.
class HeldBack : public Osexec, public ::testing::WithParamInterface<bool> {
 protected:
  // Starts the writer and waits until it is held back; its pid, or empty
  // where /proc cannot tell.
  std::string hold_back(Process& p) {
    std::string pid;
    while (pid.empty()) {
      std::optional<ProcessEvent> ev = run(p.events.recv());
      if (!ev || std::holds_alternative<Exit>(*ev)) throw std::runtime_error("the writer ended early");
      if (auto* e = std::get_if<process::Stderr>(&*ev)) pid = e->line;
    }
    if (proc_number(pid, "io", "wchar:") < 0) return "";
    // Stopped: in write(2), and what it has written the same at two looks.
    long long written = -1;
    const bool stopped = eventually([&] {
      const long long before = written;
      written = proc_number(pid, "io", "wchar:");
      return proc_number(pid, "syscall") == SYS_write && written == before;
    });
    EXPECT_TRUE(stopped) << written << " bytes written";
    EXPECT_LT(written, 64ll << 20);
    return pid;
  }
};

TEST_P(HeldBack, AWriterNobodyReadsWaitsUntilItIsLetGo) {
  const bool kill = GetParam();
  // Standard error ends with the pid, so its last line need not wait for more.
  auto p = process::spawn("sh", {"-c", "echo $$ >&2; exec head -c 1073741824 /dev/zero 2>/dev/null"});
  ASSERT_TRUE(p) << p.error().render();
  const std::string pid = hold_back(*p);
  if (pid.empty()) GTEST_SKIP() << "no /proc/PID/io here";
  if (kill) {
    run(p->kill());
    const Report r = run(drain(std::move(p->events)));
    ASSERT_EQ(r.exits.size(), 1u);
    EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitSignal{SIGKILL}));
    EXPECT_TRUE(r.exits[0].killed);
  } else {
    // The reader waiting for room stops, and the writer gets a broken pipe.
    { process::Events dropped = std::move(p->events); }
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + pid); }));
  }
}

INSTANTIATE_TEST_SUITE_P(LetGo, HeldBack, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "killed" : "events_dropped"); });

constexpr const char* kHelperVariable = "QUENLO_OSEXEC_DYING_PARENT";

// Not a test of its own: the program that the next test starts and kills.
// It starts a child, says its pid and dies as `kill -9` would end it.
TEST(OsexecDyingParent, StartsAChildAndIsKilled) {
  if (!std::getenv(kHelperVariable)) GTEST_SKIP() << "run by ChildrenDieWithTheProgram";
  auto started = detail::start_child("sleep", {"1000"});
  if (!started) std::_Exit(3);
  std::printf("child %d\n", static_cast<int>(started->pid));
  std::fflush(stdout);
  ::raise(SIGKILL);
}

TEST_F(Osexec, ChildrenDieWithTheProgram) {
  // The helper's orphan comes to this process, which can then see how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto p = process::spawn("env", {std::string(kHelperVariable) + "=1", self,
                                  "--gtest_filter=OsexecDyingParent.StartsAChildAndIsKilled"});
  ASSERT_TRUE(p) << p.error().render();
  const Report r = run(drain(std::move(p->events)));
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitSignal{SIGKILL}));
  pid_t child = -1;
  for (const auto& line : r.out)
    if (line.starts_with("child ")) child = std::stoi(line.substr(6));
  ASSERT_GT(child, 0) << ::testing::PrintToString(r.out);
  int status = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }))
      << "sleep " << child << " outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  if (!WIFSIGNALED(status)) ::kill(child, SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(Osexec, AChildOutlivesTheThreadThatStartedIt) {
  // The child runs until the flag file goes, which is after the thread that
  // started it has ended.
  char flag[] = "/tmp/quenlo-osexec-flag-XXXXXX";
  const int fd = ::mkstemp(flag);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::optional<Result<Process>> p;
  pid_t tid = -1;
  std::thread starter([&] {
    tid = ::gettid();
    p.emplace(process::spawn("sh", {"-c", std::string("while [ -e ") + flag + " ]; do sleep 0.01; done; echo alive"}));
  });
  starter.join();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }));
  ::unlink(flag);
  ASSERT_TRUE(*p) << p->error().render();
  const Report r = run(drain(std::move((*p)->events)));
  EXPECT_EQ(r.out, (Lines{"alive"}));
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0].exit, process::ExitOutput(ExitCode{0}));
}

TEST(ExitOutput, FromWaitStatus) {
  auto status = [](int code, int value) {
    siginfo_t info{};
    info.si_code = code;
    info.si_status = value;
    return detail::exit_output(info);
  };
  EXPECT_EQ(status(CLD_EXITED, 3), process::ExitOutput(ExitCode{3}));
  EXPECT_EQ(status(CLD_KILLED, SIGKILL), process::ExitOutput(ExitSignal{SIGKILL}));
  EXPECT_EQ(status(CLD_DUMPED, SIGSEGV), process::ExitOutput(ExitSignal{SIGSEGV}));
  EXPECT_EQ(status(CLD_STOPPED, SIGTSTP), process::ExitOutput(ExitSignal{SIGTSTP}));
  const auto unknown = status(CLD_CONTINUED, SIGCONT);
  ASSERT_TRUE(std::holds_alternative<ExitError>(unknown));
  EXPECT_EQ(std::get<ExitError>(unknown).error.rfind("exit-status-unknown ", 0), 0u);
}

TEST_F(Osexec, CollectsOutputAndStatus) {
  auto r = run(executor::run_and_collect_output("sh", {"-c", R"(printf 'o\377'; printf e >&2; exit 4)"}));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->stdout, "o" + kReplacement);
  EXPECT_EQ(r->stderr, "e");
  EXPECT_EQ(r->code, 4);
  EXPECT_FALSE(r->success);

  r = run(executor::run_and_collect_output("true", {}));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->code, 0);
  EXPECT_TRUE(r->success);

  r = run(executor::run_and_collect_output("sh", {"-c", "kill -9 $$"}));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->code, -1);
  EXPECT_FALSE(r->success);
}

TEST_F(Osexec, CollectReadsBothPipesAtOnce) {
  // 1 MB on standard error before anything on standard output: reading one
  // pipe after the other would block the child on a full pipe.
  auto r = run(executor::run_and_collect_output(
      "sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' a >&2; echo done"}));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->stdout, "done\n");
  EXPECT_EQ(r->stderr.size(), 1000000u);
  EXPECT_TRUE(r->success);
}

// The bounds of a collected run: the limit ends a run that would not end
// (also one whose pipes a grandchild holds), and the cap keeps the first
// bytes of each stream while the child goes on writing to its end. The
// limits are long beside what the scripts print before them.
TEST_F(Osexec, CollectWithinBounds) {
  const auto repeated = [](const std::string& piece, int times) {
    std::string out;
    for (int k = 0; k < times; ++k) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string script;
    executor::CollectOptions options;
    std::string out;
    std::size_t err_size;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {"hung", "echo before; exec sleep 3600", {2s, std::nullopt}, "before\n", 0, -1},
      {"grandchild holds the pipes", "sleep 3600 & echo parent; exit 0", {2s, std::nullopt}, "parent\n", 0, -1},
      {"endless output", "yes", {2s, 1000}, repeated("y\n", 500), 0, -1},
      {"capped, both streams", "head -c 300000 /dev/zero | tr '\\0' a; head -c 70000 /dev/zero | tr '\\0' b >&2; exit 3",
       {std::nullopt, 1000}, std::string(1000, 'a'), 1000, 3},
      {"ends in time", "echo quick", {3600s, 1000}, "quick\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(executor::run_and_collect_output("sh", {"-c", c.script}, c.options));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->stdout, c.out);
    EXPECT_EQ(r->stderr.size(), c.err_size);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->success, c.code == 0);
  }
}

TEST_F(Osexec, CollectOfAMissingProgramFails) {
  auto r = run(executor::run_and_collect_output("/nonexistent/quenlo-test-program", {"x"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "executor-execute-command-failed /nonexistent/quenlo-test-program");
}

}  // namespace
}  // namespace quenlo::service::osexec
