// The read probe of added files, on the headless shell with its event loop
// running, with an opener that answers as the test says.
#include "features/mf/protected_probe.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "features/frontend_events/events.hpp"
#include "features/frontend_events/state.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::features::mf::protected_files_access {
namespace {

// One error handed to the report sink. The chain runs from the outermost message inwards, and
// payload is JSON null when the sink was given none.
struct Report {
  std::string id;
  std::vector<std::string> chain;
  nlohmann::json payload;
};

// Answers each path with its listed error number; unlisted paths read.
Opener answering(std::map<std::string, int> answers) {
  // The map moves into the closure, so the opener outlives this call and each copy of it carries
  // its own answers. Zero stands for a successful read.
  return [answers = std::move(answers)](const std::string& path) {
    auto it = answers.find(path);
    return it == answers.end() ? 0 : it->second;
  };
}

// Paths and opener are taken by value so that they live in the coroutine frame across the
// suspension; app is only referenced and has to outlive the task.
runtime::Task<void> probe_then_exit(std::vector<std::string> paths, shell::App& app, Opener opener) {
  co_await probe(std::move(paths), app, std::move(opener));
  // After the attention requests the probe queued on the main thread.
  (void)runtime::post_to_main_thread([&app] { app.exit(0); });
}

class ProtectedProbeTest : public ::testing::Test {
 protected:
  // Declared before app, which is built on it, so it is constructed first and destroyed last.
  runtime::Runtime rt{2};
  shell::headless::HeadlessApp app{rt, {.ipc = false}};
  std::shared_ptr<frontend_events::State> state = std::make_shared<frontend_events::State>();
  // Guards changed and reports, which the callbacks write. Tests read both without it, but only
  // after run has returned.
  std::mutex mutex;
  std::vector<nlohmann::json> changed;
  std::vector<Report> reports;

  void SetUp() override {
    // runtime::spawn takes no runtime argument and relies on the current one. TearDown clears it
    // before rt is destroyed, so no dangling pointer is left for the next test.
    runtime::Runtime::set_current(&rt);
    app.manage(state);
    app.listen(std::string(frontend_events::kAckRequiredEventsChanged), [this](const shell::Event& e) {
      std::lock_guard lock(mutex);
      changed.push_back(e.payload);
    });
    app.set_report_sink([this](std::string_view id, const Error& error, const nlohmann::json* payload) {
      std::lock_guard lock(mutex);
      // The id and the payload are copied, since the view and the pointer need not outlive the
      // call.
      reports.push_back(Report{std::string(id), error.chain(), payload ? *payload : nlohmann::json()});
    });
  }
  void TearDown() override { runtime::Runtime::set_current(nullptr); }

  // One run of the event loop with a main window, probing each list in turn.
  void run(std::vector<std::vector<std::string>> calls, Opener opener) {
    app.set_setup([this, calls = std::move(calls), opener = std::move(opener)](shell::App& a) -> Result<void> {
      TRY(a.create_window({.label = "main"}));
      // Spawned after the window exists, so an attention request has a window to land on. The
      // enclosing lambda is not mutable, so run_all gets copies of calls and opener, which its
      // frame keeps after the set-up returns.
      runtime::spawn(run_all(calls, a, opener));
      return {};
    });
    auto code = app.run();
    ASSERT_TRUE(code) << code.error().render();
    // Lets queued listener calls finish, so that changed is complete when a test looks at it.
    app.flush_listeners();
  }

  static runtime::Task<void> run_all(std::vector<std::vector<std::string>> calls, shell::App& app, Opener opener) {
    // The last list is left for probe_then_exit: with two lists the loop probes only the first. At
    // least one list is needed, because back() is read below.
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) co_await probe(calls[i], app, opener);
    co_await probe_then_exit(calls.back(), app, opener);
  }

  std::uint32_t attention() {
    auto w = app.get_window("main");
    // A missing window also gives 0, so a zero alone does not prove that the window was there.
    return w ? w->state().attention_requests : 0;
  }
  std::vector<frontend_events::AckRequiredEvent> pending() {
    return state->pending();
  }
};

std::vector<std::string> refused_paths(const frontend_events::AckRequiredEvent& event) {
  const auto* kind = std::get_if<frontend_events::FullDiskAccessRequired>(&event.kind);
  // EXPECT_ because a fatal assertion needs a function returning void; a notice of another kind
  // fails here and gives an empty list.
  EXPECT_NE(kind, nullptr);
  return kind ? kind->file_paths : std::vector<std::string>{};
}

// /p/c is passed twice and before /p/a, yet the notice holds each once in sorted order. /p/ok has
// no listed answer, so it reads and is left out. Two refused files still make one notice and one
// attention request.
TEST_F(ProtectedProbeTest, RefusedPathsAreListedSortedOnce) {
  run({{"/p/c", "/p/a", "/p/c", "/p/ok"}}, answering({{"/p/a", EPERM}, {"/p/c", EPERM}}));
  const auto queued = pending();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(refused_paths(queued[0]), (std::vector<std::string>{"/p/a", "/p/c"}));
  EXPECT_EQ(attention(), 1u);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], nlohmann::json(true));
  EXPECT_TRUE(reports.empty());
}

TEST_F(ProtectedProbeTest, AMissingReadRightIsReportedOnlyAndTheProbeGoesOn) {
  run({{"/home/someone/private.mov", "/p/a"}}, answering({{"/home/someone/private.mov", EACCES}, {"/p/a", EPERM}}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, "mf-protected-file-access-probe-error");
  ASSERT_EQ(reports[0].chain.size(), 2u);
  EXPECT_EQ(reports[0].chain[0], "mf-protected-file-access-probe path=/home/someone/private.mov");
  // 13 is EACCES on Linux and macOS.
  EXPECT_NE(reports[0].chain[1].find("(os error 13)"), std::string::npos);
  ASSERT_TRUE(reports[0].payload.contains("file"));
  // The chain keeps the full path, but the payload's file entry must not contain the directory.
  EXPECT_EQ(reports[0].payload["file"].get<std::string>().find("/home/someone"), std::string::npos);
  // Only the refused file is listed.
  const auto queued = pending();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(refused_paths(queued[0]), std::vector<std::string>{"/p/a"});
}

TEST_F(ProtectedProbeTest, EaccesAloneQueuesNothing) {
  run({{"/p/a"}}, answering({{"/p/a", EACCES}}));
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(attention(), 0u);
  EXPECT_TRUE(changed.empty());
}

// Both probes refuse the same path. The pending notice and the change event stay at one, while
// attention is requested once per probe.
TEST_F(ProtectedProbeTest, ARepeatAsksForAttentionAgainWithoutANewNotice) {
  run({{"/p/a"}, {"/p/a"}}, answering({{"/p/a", EPERM}}));
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_EQ(attention(), 2u);
  EXPECT_EQ(changed.size(), 1u);
}

TEST_F(ProtectedProbeTest, ReadableFilesRaiseNothing) {
  run({{"/p/a", "/p/b"}}, answering({}));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(attention(), 0u);
  EXPECT_TRUE(changed.empty());
  EXPECT_TRUE(reports.empty());
}

TEST(OpenAndReadOneByte, AnswersWithTheSystemsErrorNumber) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("quenlo-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto empty = dir / "empty";
  const auto full = dir / "full";
  std::ofstream(empty).close();
  // The temporary stream is destroyed at the end of the statement, which flushes the content
  // before the probe opens the file.
  std::ofstream(full) << "data";
  // Reaching the end of the file at once is not an error, so an empty file counts as readable.
  EXPECT_EQ(open_and_read_one_byte(empty.string()), 0);
  EXPECT_EQ(open_and_read_one_byte(full.string()), 0);
  EXPECT_EQ(open_and_read_one_byte((dir / "missing").string()), ENOENT);
  // A directory can be opened for reading; it is the read that fails. This row therefore shows
  // that a byte is really requested.
  EXPECT_EQ(open_and_read_one_byte(dir.string()), EISDIR);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quenlo::features::mf::protected_files_access
