/*
 * Checks how work reaches the main thread from a worker, a plain thread and the main thread
 * itself, and how failures come back. In the loop tests the test thread serves jobs inside
 * loop.run() until a job calls quit(), whose argument run() returns. The awaiting and blocking
 * forms hand back the job's result, while a post only reports whether the job was taken. The last
 * test replaces the loop with fake posters, to produce each way a job can fail to run.
 */
#include "runtime/main_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/detached.hpp>

#include "runtime/test_support.hpp"
#include "runtime/thread_name.hpp"

namespace quenlo::runtime {
namespace {

using test::CurrentRuntime;
using test::PanicRecorder;

struct Seen {
  bool main = false;
  std::string name;
};

// Called inside a job, so it describes the thread that runs the job and not the one that asked for
// it.
Seen here() { return {is_main_thread(), thread_name()}; }

// From a worker: both hops, then quits the loop.
Task<void> from_worker(MainLoop* loop, std::vector<std::string>* log) {
  Result<Seen> seen = co_await run_on_main_thread([] { return here(); });
  log->push_back(seen ? (seen->main ? "ran on " + seen->name : "ran elsewhere") : seen.error().render());

  // run_on_main_thread waits for the job; a failing Result passes through.
  Result<int> failed = co_await run_on_main_thread([]() -> Result<int> { return fail("window-gone"); });
  log->push_back(failed ? "value" : failed.error().render());

  // The caller gets only the general "main-thread-task-failed"; the text "menu broke" goes to the
  // panic hook.
  Result<int> thrown = co_await run_on_main_thread([]() -> int { throw std::runtime_error("menu broke"); });
  log->push_back(thrown ? "value" : thrown.error().render());

  // Nothing waits for a posted job, so the lambda copies both pointers and does not refer to this
  // coroutine's frame.
  Result<void> posted = post_to_main_thread([loop, log] {
    log->push_back(is_main_thread() ? "posted ran on main" : "posted ran elsewhere");
    loop->quit(7);
  });
  if (!posted) log->push_back(posted.error().render());
}

TEST(MainThread, HopsFromAWorker) {
  PanicRecorder panics;
  MainLoop loop;
  CurrentRuntime cr(2);
  std::vector<std::string> log;
  spawn(from_worker(&loop, &log));
  // Serves the jobs on this thread. The job that quits is posted after the other entries were
  // logged, so the log is complete when run() returns.
  EXPECT_EQ(loop.run(), 7);
  EXPECT_EQ(log, (std::vector<std::string>{"ran on main", "window-gone", "main-thread-task-failed",
                                           "posted ran on main"}));
  // One report only: the job that returned a failing Result did not panic.
  auto got = panics.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "menu broke");
  EXPECT_EQ(got[0].thread_name, "main");
  EXPECT_FALSE(loop.post([] {}));  // the loop has ended
}

Task<void> on_main_coroutine(std::vector<std::string>* log) {
  Result<Seen> seen = co_await run_on_main_thread([] { return here(); });
  log->push_back(seen && seen->main ? "coroutine inline" : "coroutine hopped");
}

TEST(MainThread, HopsFromTheMainThreadItself) {
  MainLoop loop;
  CurrentRuntime cr(1);
  std::vector<std::string> log;
  ASSERT_TRUE(post_to_main_thread([&] {
    // Posting from the main thread queues; it does not run inline.
    bool returned = false;
    ASSERT_TRUE(post_to_main_thread([&] {
      log.push_back(returned ? "posted job queued" : "posted job inline");
      loop.quit(0);
    }));
    returned = true;

    // The blocking form has to run its job inline here: waiting for the loop would never end,
    // because this job is occupying it.
    Result<std::string> name = run_on_main_thread_blocking([] { return thread_name(); });
    log.push_back(name ? "blocking inline on " + *name : name.error().render());

    // A coroutine resumed on the main thread runs the job inline.
    boost::asio::io_context local;
    // local.run() drives the coroutine on this thread and returns once it has finished, so its
    // entry is logged before this job ends.
    boost::asio::co_spawn(local, on_main_coroutine(&log), boost::asio::detached);
    local.run();
  }));
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"blocking inline on main", "coroutine inline", "posted job queued"}));
}

TEST(MainThread, HopFromAPlainThread) {
  MainLoop loop;
  Result<Seen> seen = fail("not run");
  ignore_error(seen, "a placeholder the hop sets");
  std::thread plain([&] {
    seen = run_on_main_thread_blocking([] { return here(); });
    (void)post_to_main_thread([&] { loop.quit(3); });
  });
  // Must come before join(): the plain thread is waiting for a job that only this loop serves.
  EXPECT_EQ(loop.run(), 3);
  plain.join();
  // Read after join(), when the other thread can no longer be writing it.
  ASSERT_TRUE(seen) << seen.error().render();
  EXPECT_TRUE(seen->main);
  EXPECT_EQ(seen->name, "main");
}

Task<void> hop_outcome(std::string* out) {
  Result<int> r = co_await run_on_main_thread([] { return 1; });
  *out = r ? "ran" : r.error().render();
}

TEST(MainThread, FailuresToQueueAndDroppedJobsReachTheCaller) {
  using Poster = std::function<bool(std::function<void()>)>;
  struct Case {
    const char* name;
    Poster poster;
    std::string post;  // what post_to_main_thread gives
    std::string hop;   // what both run_on_main_thread forms give
  };
  // A poster's true means only that it took the job. The last one then destroys the job unrun, so
  // the post gives "ok" while both waiting forms give "main-thread-task-dropped".
  const Case cases[] = {
      {"no poster", nullptr, "main-thread-post-failed", "main-thread-post-failed"},
      {"refusing poster", [](std::function<void()>) { return false; }, "main-thread-post-failed",
       "main-thread-post-failed"},
      // Queued, then dropped by a loop that ended: only the waiter learns of it.
      {"dropping poster", [](std::function<void()>) { return true; }, "ok", "main-thread-task-dropped"},
  };
  CurrentRuntime cr(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_main_thread_poster(c.poster);
    std::string post, hop, blocking;
    // A thread of its own: the test thread may be the main thread of an earlier test.
    std::thread([&] {
      Result<void> p = post_to_main_thread([] {});
      post = p ? "ok" : p.error().render();
      Result<int> b = run_on_main_thread_blocking([] { return 1; });
      blocking = b ? "ran" : b.error().render();
    }).join();
    // The awaiting form runs on a worker and must report the same error as the blocking form did
    // on its plain thread.
    test::block_on(cr.rt(), hop_outcome(&hop));
    EXPECT_EQ(post, c.post);
    EXPECT_EQ(hop, c.hop);
    EXPECT_EQ(blocking, c.hop);
  }
  // The poster is shared by the whole process, so the last case's fake must not stay behind for
  // later tests.
  set_main_thread_poster(nullptr);
}

}  // namespace
}  // namespace quenlo::runtime
