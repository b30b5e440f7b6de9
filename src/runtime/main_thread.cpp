/*
 * Hands functions to the thread marked as main and lets other threads or coroutines wait for them.
 * A post goes through the one installed poster, read under a mutex and called outside it; MainLoop
 * installs a poster that feeds its own queue, which run() drains one task at a time. The two
 * waiting calls wrap their job in a shared MainJob, whose destructor reports a job that was
 * dropped, so the waiter wakes whether the job ran or not.
 */
#include "runtime/main_thread.hpp"

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "runtime/panic.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/wait.hpp"

namespace quenlo::runtime {

namespace {

using Poster = std::function<bool(std::function<void()>)>;

std::atomic<std::thread::id> g_main_id{};

std::mutex g_poster_mutex;
std::shared_ptr<const Poster> g_poster;
const void* g_poster_owner = nullptr;  // the MainLoop that installed it, if any

void install_poster(Poster poster, const void* owner) {
  auto next = poster ? std::make_shared<const Poster>(std::move(poster)) : nullptr;
  std::lock_guard lk(g_poster_mutex);
  // The old poster ends up in `next`, declared before the lock, so it is destroyed after the mutex
  // is released.
  g_poster.swap(next);
  g_poster_owner = g_poster ? owner : nullptr;
}

void remove_poster(const void* owner) {
  std::shared_ptr<const Poster> old;
  std::lock_guard lk(g_poster_mutex);
  // A poster installed later by someone else stays in place.
  if (g_poster_owner != owner) return;
  old.swap(g_poster);
  g_poster_owner = nullptr;
}

// Runs a main-thread job once. Dropped unrun (the loop ended, or the poster
// refused it), it still wakes the waiter, who then sees `ran` false.
struct MainJob {
  MainJob(std::move_only_function<void()> j, std::move_only_function<void(bool)> d)
      : job(std::move(j)), done(std::move(d)) {}
  ~MainJob() {
    if (done) done(false);
  }
  void run() {
    if (!done) return;  // a poster that calls a copy twice
    job();
    // The job's captures go before the waiter wakes, as they may refer to its frame. If job()
    // throws, `done` stays set and the destructor reports false.
    job = nullptr;
    std::exchange(done, nullptr)(true);
  }
  std::move_only_function<void()> job;
  std::move_only_function<void(bool)> done;
};

}  // namespace

bool is_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void mark_main_thread() {
  g_main_id.store(std::this_thread::get_id());
  detail::set_logical_thread_name("main");
}

void set_main_thread_poster(Poster poster) { install_poster(std::move(poster), nullptr); }

Result<void> post_to_main_thread(std::function<void()> f) {
  std::shared_ptr<const Poster> poster;
  {
    std::lock_guard lk(g_poster_mutex);
    poster = g_poster;
  }
  if (!poster) return fail("main-thread-post-failed");
  bool queued = (*poster)([f = std::move(f)] {
    try {
      f();
    } catch (...) {
      report_panic(std::current_exception());
    }
  });
  if (!queued) return fail("main-thread-post-failed");
  return {};
}

namespace detail {

Task<Result<void>> main_thread_call(std::move_only_function<void()> job) {
  auto ticket = make_ticket();
  auto ran = std::make_shared<bool>(false);
  auto holder = std::make_shared<MainJob>(std::move(job), [ticket, ran](bool r) {
    *ran = r;
    notify(ticket);
  });
  Result<void> posted = post_to_main_thread([holder] { holder->run(); });
  // The queued function must hold the last reference: with one kept here, a dropped job would not
  // reach ~MainJob and the wait below would not end.
  holder.reset();
  if (!posted) co_return posted;
  co_await wait(ticket, /*cancellable=*/false);  // the job may refer to the caller's frame
  if (!*ran) co_return fail("main-thread-task-dropped");
  co_return Result<void>{};
}

Result<void> main_thread_call_blocking(std::move_only_function<void()> job) {
  struct Sync {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> ran;
  };
  auto sync = std::make_shared<Sync>();
  auto holder = std::make_shared<MainJob>(std::move(job), [sync](bool r) {
    std::lock_guard lk(sync->m);
    sync->ran = r;
    sync->cv.notify_all();
  });
  Result<void> posted = post_to_main_thread([holder] { holder->run(); });
  holder.reset();
  if (!posted) return posted;
  std::unique_lock lk(sync->m);
  sync->cv.wait(lk, [&] { return sync->ran.has_value(); });
  if (!*sync->ran) return fail("main-thread-task-dropped");
  return {};
}

}  // namespace detail

struct MainLoop::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::optional<int> quit_code;
  bool ended = false;

  bool post(std::function<void()> f) {
    std::lock_guard lk(m);
    if (ended) return false;
    queue.push_back(std::move(f));
    cv.notify_one();
    return true;
  }

  // Ends the loop; the dropped tasks are destroyed outside the lock, as their
  // destructors may wake other threads.
  void end(std::unique_lock<std::mutex>& lk) {
    // Needs `lk` held and returns with it released. Once `ended` is set under the lock, post()
    // refuses, so nothing can join the queue behind the drop.
    ended = true;
    auto dropped = std::move(queue);
    queue.clear();
    lk.unlock();
    dropped.clear();
  }
};

MainLoop::MainLoop() : state_(std::make_shared<State>()) {
  mark_main_thread();
  install_poster([state = state_](std::function<void()> f) { return state->post(std::move(f)); }, state_.get());
}

MainLoop::~MainLoop() {
  // The poster goes first, so new posts stop finding this loop; a copy already taken keeps State
  // alive and gets false once the loop has ended.
  remove_poster(state_.get());
  std::unique_lock lk(state_->m);
  if (!state_->ended) state_->end(lk);
}

int MainLoop::run() {
  std::unique_lock lk(state_->m);
  while (true) {
    state_->cv.wait(lk, [&] { return state_->quit_code || !state_->queue.empty() || state_->ended; });
    // Checked before a task is taken, so a quit code wins over waiting tasks: with three queued
    // and quit(2) called, run() drops the three and returns 2.
    if (state_->quit_code || state_->ended) break;
    auto f = std::move(state_->queue.front());
    state_->queue.pop_front();
    lk.unlock();
    try {
      f();
    } catch (...) {
      report_panic(std::current_exception());
    }
    // Destroyed while unlocked, since its captures may post again or wake a waiter.
    f = nullptr;
    lk.lock();
  }
  const int code = state_->quit_code.value_or(0);
  if (!state_->ended) state_->end(lk);
  return code;
}

bool MainLoop::post(std::function<void()> f) { return state_->post(std::move(f)); }

void MainLoop::quit(int code) {
  std::lock_guard lk(state_->m);
  if (!state_->quit_code) state_->quit_code = code;
  state_->cv.notify_all();
}

}  // namespace quenlo::runtime
